// CRegDataW / CRegDataA: single registry values whose key path and value name
// are string resources of a module (see platform/module/string_resource.h).
//
// A value is addressed by three string ids in the order (subkey id,
// value-name id, key id): the key path is text(key id) + "\" +
// text(subkey id), relative to the root key (HKEY_CURRENT_USER unless the
// constructor names another); the value name is text(value-name id). Each text
// and the joined path must fit into 260 elements (UTF-16 characters for
// CRegDataW, bytes for CRegDataA) with the terminator; a longer joined path
// fails (0) without touching the registry. A missing or empty string resource
// fails as well. Every operation returns 1 for success and 0 for failure and
// gives no reason.
//
// Buffer sizes are in bytes. A failed string read leaves the buffer as the
// registry query left it. The ANSI twin uses the ANSI registry and resource
// functions (texts in the ANSI code page, UTF-8 here).
#pragma once

#include "platform/base/types.h"
#include "platform/registry/registry_api.h"

class CRegDataW {
 public:
  explicit CRegDataW(HINSTANCE module);
  CRegDataW(HINSTANCE module, HKEY root);
  CRegDataW(const CRegDataW&) = default;
  CRegDataW& operator=(const CRegDataW&) = default;
  virtual ~CRegDataW();

  int WriteRegString(UINT subkey_id, UINT value_id, UINT key_id, LPCWSTR text);
  int WriteRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD value);
  int ReadRegString(UINT subkey_id, UINT value_id, UINT key_id, LPWSTR buffer, DWORD buffer_bytes);
  int ReadRegString(LPCWSTR key_path, LPCWSTR value_name, LPWSTR buffer, DWORD buffer_bytes);
  int ReadRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value);
  int ReadRegDWord(LPCWSTR key_path, LPCWSTR value_name, DWORD& value, DWORD default_value);
  int UpdateRegString(UINT subkey_id, UINT value_id, UINT key_id, LPWSTR buffer, DWORD buffer_bytes,
                      LPCWSTR default_text);
  int UpdateRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value);

 protected:
  int WriteValue(LPCWSTR key_path, LPCWSTR value_name, DWORD type, const void* data, DWORD data_bytes);
  int ReadValue(LPCWSTR key_path, LPCWSTR value_name, DWORD type, void* buffer, DWORD buffer_bytes);

 private:
  HINSTANCE module_;
  HKEY root_;
};

class CRegDataA {
 public:
  explicit CRegDataA(HINSTANCE module);
  CRegDataA(HINSTANCE module, HKEY root);
  CRegDataA(const CRegDataA&) = default;
  CRegDataA& operator=(const CRegDataA&) = default;
  virtual ~CRegDataA();

  int WriteRegString(UINT subkey_id, UINT value_id, UINT key_id, LPCSTR text);
  int WriteRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD value);
  int ReadRegString(UINT subkey_id, UINT value_id, UINT key_id, LPSTR buffer, DWORD buffer_bytes);
  int ReadRegString(LPCSTR key_path, LPCSTR value_name, LPSTR buffer, DWORD buffer_bytes);
  int ReadRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value);
  int ReadRegDWord(LPCSTR key_path, LPCSTR value_name, DWORD& value, DWORD default_value);
  int UpdateRegString(UINT subkey_id, UINT value_id, UINT key_id, LPSTR buffer, DWORD buffer_bytes,
                      LPCSTR default_text);
  int UpdateRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value);

 protected:
  int WriteValue(LPCSTR key_path, LPCSTR value_name, DWORD type, const void* data, DWORD data_bytes);
  int ReadValue(LPCSTR key_path, LPCSTR value_name, DWORD type, void* buffer, DWORD buffer_bytes);

 private:
  HINSTANCE module_;
  HKEY root_;
};
