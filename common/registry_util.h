// zyl::CRegistryUtil: one-call registry operations for settings.
//
// Each operation opens the key (root or open key plus a subkey path), does
// one thing, closes it, turns the Windows error into an HRESULT and traces a
// failure at level 8 through this library's diagnosis object (a missing key
// or value is a normal outcome where noted and is not traced). No view flag
// is added: 32-bit-view paths name "Wow6432Node" themselves. Readers open
// with KEY_READ; writers create missing keys. Strings handed out are BSTRs
// that the caller frees with SysFreeString. Stateless; any thread.
#pragma once

#include "platform/base/types.h"

namespace zyl {

class CRegistryUtil {
 public:
  CRegistryUtil() {}
  CRegistryUtil& operator=(const CRegistryUtil&) { return *this; }
  CRegistryUtil& operator=(CRegistryUtil&&) { return *this; }

  // The value's first 4 bytes whatever its type; `default_value` when the key
  // or value is missing or the data is longer than 4 bytes.
  static DWORD getDWORD(HKEY root, LPCWSTR path, LPCWSTR name, DWORD default_value);
  static HRESULT setDWORD(HKEY root, LPCWSTR path, LPCWSTR name, DWORD value);
  // Copies the stored bytes unchanged into `buffer` (room: 2 * `chars` bytes);
  // no terminator is added; ERROR_MORE_DATA when they do not fit.
  static HRESULT getStr(HKEY root, LPCWSTR path, LPCWSTR name, WCHAR* buffer, DWORD chars);
  // A BSTR of exactly the stored bytes (its length counts a stored terminator).
  static HRESULT getStr(HKEY root, LPCWSTR path, LPCWSTR name, BSTR* value);
  static HRESULT setStr(HKEY root, LPCWSTR path, LPCWSTR name, LPCWSTR value);
  // ERROR_INVALID_DATA for a value that is not REG_BINARY.
  static HRESULT getBinary(HKEY root, LPCWSTR path, LPCWSTR name, BYTE* buffer, DWORD* bytes);
  static HRESULT setBinary(HKEY root, LPCWSTR path, LPCWSTR name, const BYTE* data, DWORD bytes);
  // Name of the subkey at `index`; the end of the list is not traced.
  static HRESULT getSubkeyName(HKEY root, LPCWSTR path, DWORD index, WCHAR* buffer, DWORD chars);
  // The same, tracing the end of the list.
  static HRESULT getNthSubkey(HKEY root, LPCWSTR path, DWORD index, WCHAR* buffer, DWORD chars);
  static HRESULT getNumSubKeys(HKEY root, LPCWSTR path, DWORD* count);
  static HRESULT getNumValues(HKEY root, LPCWSTR path, DWORD* count);
  // Name (BSTR, may be null), type and data size of the value at `index`.
  static HRESULT getValueInfo(HKEY root, LPCWSTR path, DWORD index, BSTR* name, DWORD* type,
                              DWORD* bytes);
  // Deletes the key with its whole subtree.
  static HRESULT deleteKey(HKEY root, LPCWSTR path);
  static HRESULT deleteValue(HKEY root, LPCWSTR path, LPCWSTR name);
  static bool keyExists(HKEY root, LPCWSTR path);
  // True when the value can be read into 4 bytes (larger values count as absent).
  static bool valueExists(HKEY root, LPCWSTR path, LPCWSTR name);
  // "<element>" one "<name>data</name>" line per REG_SZ / REG_MULTI_SZ value
  // (first string), "</element>". Names and data are not escaped. A failed
  // enumeration ends the list early: the text so far is still handed out and
  // the error returned. Raises zyl::CHResultException(E_OUTOFMEMORY) when the
  // text cannot be allocated.
  static HRESULT key2XML(HKEY root, LPCWSTR path, LPCWSTR element, BSTR* xml);
  // Copies all values and subkeys of `source` into `destination`.
  static HRESULT cloneBranch(HKEY source, HKEY destination);
  static HRESULT cloneBranch(HKEY source_root, LPCWSTR source_path, HKEY destination_root,
                             LPCWSTR destination_path);
  // "HKLM", "HKCU", ... for the predefined roots; "?" for any other key.
  static LPCWSTR HKEYToString(HKEY key);
};

}  // namespace zyl
