// Profile-string functions: the INI files of the system (".dcf" and others)
// with the Windows profile semantics. The text rules (encodings, lines,
// sections, comments, names compared ignoring case, the first of two
// sections or keys of one name winning) are those of profile_text.h.
//
// Reading:
//   - GetPrivateProfileSectionW: the entries of a section as "key=value"
//     strings (an entry without "=" as its key alone), each ended by a zero,
//     the list ended by one more zero; comments and blank lines are left out.
//     The buffer size is capped at 32767 characters; a list that does not
//     fit is cut to size - 2 characters (its last line may be cut) and the
//     answer is size - 2.
//   - GetPrivateProfileStringW: a null section lists the section names, a
//     null key the keys of the section (lists as above); otherwise the value
//     of the first entry of the key, without one pair of enclosing quotes
//     (" or '), cut to size - 1 characters (answer size - 1); a missing key
//     gives the default without its trailing blanks.
//   - GetPrivateProfileStructW: the data written by WritePrivateProfileStructW;
//     FALSE when the value has another length or its checksum is wrong.
//   A missing file reads as empty (last error ERROR_FILE_NOT_FOUND).
//
// Writing (WritePrivateProfileStringW, WritePrivateProfileStructW): a key
// with a value is set (the first entry of the key rewritten, else added at
// the end of its section, else the section is appended); a null value
// deletes the key; a null key deletes the whole section. A missing file is
// created by a write that sets a value (new files are ANSI, line ends
// "\r\n"); deleting from a missing file succeeds and creates nothing. A file
// keeps its encoding and the line ends it has; new lines take the line end
// of its first line. Each write reads the file, changes it and replaces it
// through a new file renamed over it (readers see the old or the new text,
// never a part), under an exclusive lock on the file's directory that every
// writing process of the machine takes (the kernel drops it when a process
// dies). The file keeps its permission bits; a new file gets 0664 less the
// umask.
//
// Reading sections keeps the parsed text of the last few files per thread
// and uses it again while a file keeps its identity, size and times; since
// every write replaces the file, the writes of every process are seen.
//
// Deliberate differences from Windows: no mapping of profile files to the
// registry; a write that changes nothing leaves the file untouched.
#pragma once

#include "platform/base/types.h"

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR file);
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value, LPWSTR buffer,
                               DWORD size, LPCWSTR file);
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file);
// The data is written as two uppercase hex digits per byte followed by the
// two digits of the byte sum modulo 256. A null key deletes the section and
// null data the key.
BOOL WritePrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR file);
BOOL GetPrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR file);
