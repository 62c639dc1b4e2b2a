// Splitting and building file names by the C runtime's rules:
// _splitpath_s/_wsplitpath_s and _makepath_s/_wmakepath_s.
//
// Text only: nothing here touches the file system. Both '\' and '/'
// separate directories. The drive is "X:" when the second character is ':'
// (a UNC name has no drive: "\\HOST\SHARE\" is part of the directory). The
// directory keeps its trailing separator; the extension starts at the last
// '.' of the final component and keeps the dot.
// Buffer sizes count the terminator. A null part with size 0 is not wanted;
// a null part with a size, or a part with size 0, is EINVAL; a part that
// does not fit is ERANGE. On any error every output part is emptied
// (_makepath_s: the path) and the code is returned (the invalid-parameter
// handler of Windows is not called).
#pragma once

#include "platform/base/types.h"
#include "platform/base/wide_string.h"

#define _MAX_PATH 260
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256

errno_t _wsplitpath_s(const WCHAR* path, WCHAR* drive, size_t drive_size, WCHAR* dir, size_t dir_size,
                      WCHAR* fname, size_t fname_size, WCHAR* ext, size_t ext_size);
errno_t _splitpath_s(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size, char* fname,
                     size_t fname_size, char* ext, size_t ext_size);

// drive: a letter with or without its colon; dir: a separator is added when
// missing; ext: a dot is added when missing. Null or empty parts are left
// out.
errno_t _wmakepath_s(WCHAR* path, size_t size, const WCHAR* drive, const WCHAR* dir, const WCHAR* fname,
                     const WCHAR* ext);
errno_t _makepath_s(char* path, size_t size, const char* drive, const char* dir, const char* fname,
                    const char* ext);
