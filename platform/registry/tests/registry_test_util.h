// Small helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry_api.h"

namespace zyl::test {

// A key handle closed at the end of the scope.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  HKEY* out() { return &h_; }
  operator HKEY() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

inline HKEY CreateKey(HKEY root, const std::u16string& path, REGSAM sam = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, sam, nullptr, &key, &disposition);
  EXPECT_EQ(rc, static_cast<LSTATUS>(ERROR_SUCCESS)) << "creating key";
  return key;
}

inline std::string WideBytes(const std::u16string& s, bool terminator = true) {
  std::string out(reinterpret_cast<const char*>(s.data()), s.size() * 2);
  if (terminator) out.append(2, '\0');
  return out;
}

inline LSTATUS SetBytes(HKEY key, const std::u16string& name, DWORD type, const std::string& data) {
  return RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

inline LSTATUS SetString(HKEY key, const std::u16string& name, const std::u16string& text) {
  return SetBytes(key, name, REG_SZ, WideBytes(text));
}

inline LSTATUS SetDword(HKEY key, const std::u16string& name, DWORD value) {
  return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// Reads a value's type and bytes; returns the status.
inline LSTATUS GetBytes(HKEY key, const std::u16string& name, DWORD* type, std::string* data) {
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  data->assign(size, '\0');
  rc = RegQueryValueExW(key, name.c_str(), nullptr, type, reinterpret_cast<BYTE*>(data->data()), &size);
  data->resize(size);
  return rc;
}

inline std::vector<std::u16string> SubKeyNames(HKEY key) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD chars = 256;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, static_cast<LSTATUS>(ERROR_SUCCESS));
    if (rc != ERROR_SUCCESS) break;
    out.emplace_back(name, chars);
  }
  return out;
}

inline std::vector<std::u16string> ValueNames(HKEY key) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16384];
    DWORD chars = 16384;
    LSTATUS rc = RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, static_cast<LSTATUS>(ERROR_SUCCESS));
    if (rc != ERROR_SUCCESS) break;
    out.emplace_back(name, chars);
  }
  return out;
}

}  // namespace zyl::test
