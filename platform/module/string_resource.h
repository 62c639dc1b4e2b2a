// String resources: LoadStringW / LoadStringA over a module's string table.
//
// Shared libraries here have no resource sections, so a module's string table
// is an exported symbol of its own:
//
//   extern "C" const ZYL_STRING_RESOURCE ZylStringResources[];
//
// an array of {id, UTF-16 text} entries ended by {0, nullptr}. A module
// defines it with the macros below, one line per string:
//
//   ZYL_STRING_TABLE_BEGIN
//     ZYL_STRING(101, u"Software\\Example")
//     ZYL_STRING(102, u"Timeout")
//   ZYL_STRING_TABLE_END
//
// LoadString looks the symbol up with dlsym on the module handle (the
// HMODULE values of module.h are the dynamic linker's handles;
// GetModuleHandle(nullptr), or a null HINSTANCE, means the executable, which
// must then be linked with its symbols exported, e.g. ENABLE_EXPORTS). Since
// dlsym on a library handle also searches that library's dependencies, the
// table found is the one of the module itself or, when it has none, of the
// first dependency that has one. Lookups are linear; the first entry with the
// id wins. An entry with an empty text counts as missing, as on Windows.
//
// LoadStringW(module, id, buffer, size): copies at most size-1 characters and
// a terminator, returns the number copied (without the terminator). With
// size 0, *(const WCHAR**)buffer receives a read-only pointer to the text
// (not terminated by contract, though it is here) and the result is its length.
// LoadStringA converts the text to the ANSI code page and copies at most
// size-1 bytes plus a terminator; size 0 fails.
// Unknown id (or no table): 0 with ERROR_RESOURCE_NAME_NOT_FOUND. Null buffer:
// 0 with ERROR_INVALID_PARAMETER (ERROR_NOACCESS on Windows).
#pragma once

#include "platform/base/types.h"

struct ZYL_STRING_RESOURCE {
  UINT id;
  const char16_t* text;
};

#define ZYL_STRING_TABLE_BEGIN                                                        \
  extern "C" __attribute__((visibility("default"))) const ZYL_STRING_RESOURCE ZylStringResources[]; \
  extern "C" __attribute__((visibility("default"))) const ZYL_STRING_RESOURCE ZylStringResources[] = {
#define ZYL_STRING(id, text) {static_cast<UINT>(id), text},
#define ZYL_STRING_TABLE_END \
  {0u, nullptr}              \
  }                          \
  ;

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
