#include "commlib/reg_data.h"

#include <cstddef>

#include "platform/module/string_resource.h"

namespace {

constexpr size_t kPathElements = 260;

template <typename Char>
size_t Length(const Char* text) {
  size_t n = 0;
  while (text[n] != Char{}) ++n;
  return n;
}

// path = key + "\" + subkey, all within kPathElements with the terminator.
template <typename Char>
bool Join(Char (&path)[kPathElements], const Char* key, const Char* subkey) {
  size_t key_length = Length(key);
  size_t subkey_length = Length(subkey);
  if (key_length + 1 + subkey_length + 1 > kPathElements) return false;
  for (size_t i = 0; i < key_length; ++i) path[i] = key[i];
  path[key_length] = Char('\\');
  for (size_t i = 0; i < subkey_length; ++i) path[key_length + 1 + i] = subkey[i];
  path[key_length + 1 + subkey_length] = Char{};
  return true;
}

}  // namespace

// ---- CRegDataW ----

CRegDataW::CRegDataW(HINSTANCE module) : module_(module), root_(HKEY_CURRENT_USER) {}
CRegDataW::CRegDataW(HINSTANCE module, HKEY root) : module_(module), root_(root) {}
CRegDataW::~CRegDataW() = default;

bool CRegDataW::Names(UINT subkey_id, UINT value_id, UINT key_id, WCHAR (&path)[260], WCHAR (&name)[260]) const {
  WCHAR key[kPathElements];
  WCHAR subkey[kPathElements];
  if (LoadStringW(module_, key_id, key, static_cast<int>(kPathElements)) == 0) return false;
  if (LoadStringW(module_, subkey_id, subkey, static_cast<int>(kPathElements)) == 0) return false;
  if (!Join(path, key, subkey)) return false;
  return LoadStringW(module_, value_id, name, static_cast<int>(kPathElements)) != 0;
}

int CRegDataW::WriteRegString(UINT subkey_id, UINT value_id, UINT key_id, LPCWSTR text) {
  WCHAR path[kPathElements];
  WCHAR name[kPathElements];
  if (text == nullptr || !Names(subkey_id, value_id, key_id, path, name)) return 0;
  DWORD bytes = static_cast<DWORD>((Length(text) + 1) * sizeof(WCHAR));
  return WriteValue(path, name, REG_SZ, text, bytes);
}

int CRegDataW::WriteRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD value) {
  WCHAR path[kPathElements];
  WCHAR name[kPathElements];
  if (!Names(subkey_id, value_id, key_id, path, name)) return 0;
  return WriteValue(path, name, REG_DWORD, &value, sizeof(value));
}

int CRegDataW::ReadRegString(UINT subkey_id, UINT value_id, UINT key_id, LPWSTR buffer, DWORD buffer_bytes) {
  WCHAR path[kPathElements];
  WCHAR name[kPathElements];
  if (!Names(subkey_id, value_id, key_id, path, name)) return 0;
  return ReadValue(path, name, REG_SZ, buffer, buffer_bytes);
}

int CRegDataW::ReadRegString(LPCWSTR key_path, LPCWSTR value_name, LPWSTR buffer, DWORD buffer_bytes) {
  if (key_path == nullptr || value_name == nullptr) return 0;
  return ReadValue(key_path, value_name, REG_SZ, buffer, buffer_bytes);
}

int CRegDataW::ReadRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
  WCHAR path[kPathElements];
  WCHAR name[kPathElements];
  if (!Names(subkey_id, value_id, key_id, path, name)) {
    value = default_value;
    return 0;
  }
  return ReadRegDWord(path, name, value, default_value);
}

int CRegDataW::ReadRegDWord(LPCWSTR key_path, LPCWSTR value_name, DWORD& value, DWORD default_value) {
  DWORD read = 0;
  if (key_path == nullptr || value_name == nullptr || ReadValue(key_path, value_name, REG_DWORD, &read, sizeof(read)) == 0) {
    value = default_value;
    return 0;
  }
  value = read;
  return 1;
}

int CRegDataW::UpdateRegString(UINT subkey_id, UINT value_id, UINT key_id, LPWSTR buffer, DWORD buffer_bytes,
                               LPCWSTR default_text) {
  if (ReadRegString(subkey_id, value_id, key_id, buffer, buffer_bytes) != 0) return 1;
  return WriteRegString(subkey_id, value_id, key_id, default_text);
}

int CRegDataW::UpdateRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
  if (ReadRegDWord(subkey_id, value_id, key_id, value, default_value) != 0) return 1;
  return WriteRegDWord(subkey_id, value_id, key_id, value);
}

int CRegDataW::WriteValue(LPCWSTR key_path, LPCWSTR value_name, DWORD type, const void* data, DWORD data_bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyW(root_, key_path, &key) != ERROR_SUCCESS) return 0;
  LSTATUS status = RegSetValueExW(key, value_name, 0, type, static_cast<const BYTE*>(data), data_bytes);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 1 : 0;
}

int CRegDataW::ReadValue(LPCWSTR key_path, LPCWSTR value_name, DWORD type, void* buffer, DWORD buffer_bytes) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root_, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD stored_type = 0;
  DWORD size = buffer_bytes;
  LSTATUS status = RegQueryValueExW(key, value_name, nullptr, &stored_type, static_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && stored_type == type ? 1 : 0;
}

// ---- CRegDataA ----

CRegDataA::CRegDataA(HINSTANCE module) : module_(module), root_(HKEY_CURRENT_USER) {}
CRegDataA::CRegDataA(HINSTANCE module, HKEY root) : module_(module), root_(root) {}
CRegDataA::~CRegDataA() = default;

bool CRegDataA::Names(UINT subkey_id, UINT value_id, UINT key_id, char (&path)[260], char (&name)[260]) const {
  char key[kPathElements];
  char subkey[kPathElements];
  if (LoadStringA(module_, key_id, key, static_cast<int>(kPathElements)) == 0) return false;
  if (LoadStringA(module_, subkey_id, subkey, static_cast<int>(kPathElements)) == 0) return false;
  if (!Join(path, key, subkey)) return false;
  return LoadStringA(module_, value_id, name, static_cast<int>(kPathElements)) != 0;
}

int CRegDataA::WriteRegString(UINT subkey_id, UINT value_id, UINT key_id, LPCSTR text) {
  char path[kPathElements];
  char name[kPathElements];
  if (text == nullptr || !Names(subkey_id, value_id, key_id, path, name)) return 0;
  DWORD bytes = static_cast<DWORD>(Length(text) + 1);
  return WriteValue(path, name, REG_SZ, text, bytes);
}

int CRegDataA::WriteRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD value) {
  char path[kPathElements];
  char name[kPathElements];
  if (!Names(subkey_id, value_id, key_id, path, name)) return 0;
  return WriteValue(path, name, REG_DWORD, &value, sizeof(value));
}

int CRegDataA::ReadRegString(UINT subkey_id, UINT value_id, UINT key_id, LPSTR buffer, DWORD buffer_bytes) {
  char path[kPathElements];
  char name[kPathElements];
  if (!Names(subkey_id, value_id, key_id, path, name)) return 0;
  return ReadValue(path, name, REG_SZ, buffer, buffer_bytes);
}

int CRegDataA::ReadRegString(LPCSTR key_path, LPCSTR value_name, LPSTR buffer, DWORD buffer_bytes) {
  if (key_path == nullptr || value_name == nullptr) return 0;
  return ReadValue(key_path, value_name, REG_SZ, buffer, buffer_bytes);
}

int CRegDataA::ReadRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
  char path[kPathElements];
  char name[kPathElements];
  if (!Names(subkey_id, value_id, key_id, path, name)) {
    value = default_value;
    return 0;
  }
  return ReadRegDWord(path, name, value, default_value);
}

int CRegDataA::ReadRegDWord(LPCSTR key_path, LPCSTR value_name, DWORD& value, DWORD default_value) {
  DWORD read = 0;
  if (key_path == nullptr || value_name == nullptr || ReadValue(key_path, value_name, REG_DWORD, &read, sizeof(read)) == 0) {
    value = default_value;
    return 0;
  }
  value = read;
  return 1;
}

int CRegDataA::UpdateRegString(UINT subkey_id, UINT value_id, UINT key_id, LPSTR buffer, DWORD buffer_bytes,
                               LPCSTR default_text) {
  if (ReadRegString(subkey_id, value_id, key_id, buffer, buffer_bytes) != 0) return 1;
  return WriteRegString(subkey_id, value_id, key_id, default_text);
}

int CRegDataA::UpdateRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
  if (ReadRegDWord(subkey_id, value_id, key_id, value, default_value) != 0) return 1;
  return WriteRegDWord(subkey_id, value_id, key_id, value);
}

int CRegDataA::WriteValue(LPCSTR key_path, LPCSTR value_name, DWORD type, const void* data, DWORD data_bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyA(root_, key_path, &key) != ERROR_SUCCESS) return 0;
  LSTATUS status = RegSetValueExA(key, value_name, 0, type, static_cast<const BYTE*>(data), data_bytes);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 1 : 0;
}

int CRegDataA::ReadValue(LPCSTR key_path, LPCSTR value_name, DWORD type, void* buffer, DWORD buffer_bytes) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root_, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD stored_type = 0;
  DWORD size = buffer_bytes;
  LSTATUS status = RegQueryValueExA(key, value_name, nullptr, &stored_type, static_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && stored_type == type ? 1 : 0;
}
