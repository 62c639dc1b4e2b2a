// Code-page conversion: MultiByteToWideChar / WideCharToMultiByte.
//
// The ANSI, thread and OEM code pages of this platform are UTF-8, so CP_ACP,
// CP_THREAD_ACP, CP_OEMCP and CP_UTF8 all convert UTF-8 <-> UTF-16. Any other
// code page fails with ERROR_INVALID_PARAMETER.
//
// Flags: MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS make ill-formed input
// fail with ERROR_NO_UNICODE_TRANSLATION; without them each ill-formed
// sequence becomes U+FFFD (its UTF-8 form in WideCharToMultiByte).
// For CP_UTF8 other flags are ERROR_INVALID_FLAGS and lpDefaultChar /
// lpUsedDefaultChar must be null (ERROR_INVALID_PARAMETER), as on Windows.
// For the ANSI pages MB_PRECOMPOSED and WC_NO_BEST_FIT_CHARS are accepted
// (nothing to do for UTF-8); lpDefaultChar replaces an unpaired surrogate
// (U+FFFD otherwise) and lpUsedDefaultChar reports whether that happened.
//
// Lengths of -1 process the input up to and including its terminator, and
// the result then counts the terminator. An output size of 0 asks for the
// needed size. Output that does not fit: 0 and ERROR_INSUFFICIENT_BUFFER
// (the buffer may hold part of the text).
#pragma once

#include "platform/base/types.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi_byte, int cb_multi_byte,
                        LPWSTR wide, int cch_wide);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int cch_wide, LPSTR multi_byte,
                        int cb_multi_byte, LPCSTR default_char, LPBOOL used_default_char);

// The code pages this platform reports: always CP_UTF8.
UINT GetACP();
UINT GetOEMCP();
