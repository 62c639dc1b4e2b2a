// String resources: LoadStringW / LoadStringA over a module's string table.
//
// Shared libraries here have no resource sections, so a module's string table
// is an array of its own, private to the module (no exported symbol, so that
// tables of different modules never meet in one process-wide name):
//
//   ZYL_STRING_TABLE_BEGIN
//     ZYL_STRING(101, u"Software\\Example")
//     ZYL_STRING(102, u"Timeout")
//   ZYL_STRING_TABLE_END
//
// an array of {id, UTF-16 text} entries ended by {0, nullptr}, announced to
// this library by a static object of the module when the module is loaded and
// withdrawn when it is unloaded (the module must link this library). A module
// may hold several tables (one per source file); they are searched in the
// order they were announced.
//
// LoadString looks for the tables of exactly the module named by the handle
// (the HMODULE values of module.h are the dynamic linker's handles;
// GetModuleHandle(nullptr), or a null HINSTANCE, means the executable). The
// tables of other modules, its dependencies included, are never used.
// Lookups are linear; the first entry with the id wins. An entry with an
// empty text counts as missing, as on Windows.
//
// LoadStringW(module, id, buffer, size): copies at most size-1 characters and
// a terminator, returns the number copied (without the terminator). With
// size 0, *(const WCHAR**)buffer receives a read-only pointer to the text
// (not terminated by contract, though it is here) and the result is its length.
// LoadStringA converts the text to the ANSI code page and copies at most
// size-1 bytes plus a terminator; size 0 fails.
// Unknown id (or no table): 0 with ERROR_RESOURCE_NAME_NOT_FOUND. Null buffer:
// 0 with ERROR_INVALID_PARAMETER (ERROR_NOACCESS on Windows).
//
// Threads: any thread. The announcement takes a short lock of this library
// and never waits for another thread, so it is safe while the loader runs.
#pragma once

#include "platform/base/types.h"

struct ZYL_STRING_RESOURCE {
  UINT id;
  const char16_t* text;
};

// Announces `table` as a string table of the module that holds it, for as
// long as the object lives (a static object of that module).
class ZylStringTableRegistration {
 public:
  explicit ZylStringTableRegistration(const ZYL_STRING_RESOURCE* table);
  ~ZylStringTableRegistration();
  ZylStringTableRegistration(const ZylStringTableRegistration&) = delete;
  ZylStringTableRegistration& operator=(const ZylStringTableRegistration&) = delete;

 private:
  const ZYL_STRING_RESOURCE* table_;
};

#define ZYL_STRING_TABLE_BEGIN \
  namespace {                  \
  const ZYL_STRING_RESOURCE zyl_string_resources[] = {
#define ZYL_STRING(id, text) {static_cast<UINT>(id), text},
#define ZYL_STRING_TABLE_END                                                         \
  {0u, nullptr}                                                                      \
  }                                                                                  \
  ;                                                                                  \
  const ZylStringTableRegistration zyl_string_table_registration(zyl_string_resources); \
  }

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
