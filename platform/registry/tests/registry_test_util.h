// Small helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry_api.h"

namespace zyl::test {

inline constexpr LSTATUS kOk = ERROR_SUCCESS;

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

// Runs SQL on an instance's store file directly, beside the registry
// functions: how a damaged or hostile store is made. Returns the SQLite code.
inline int RunStoreSql(const std::string& root, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2((root + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 30000);
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  return rc;
}

// The integer that a one-row query on the store file gives; -1 on failure.
inline int64_t QueryStoreNumber(const std::string& root, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t result = -1;
  if (sqlite3_open_v2((root + "/registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      result = sqlite3_column_int64(q, 0);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close_v2(db);
  return result;
}

// SQL that hangs a chain of `levels` keys, each named "L", below the key
// whose id the SQL expression `parent_sql` gives.
inline std::string ChainSql(const std::string& parent_sql, int levels) {
  return "INSERT INTO keys(id, parent, name, lname, nlen, written) "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(levels) +
         "), b(m) AS (SELECT max(id) FROM keys) "
         "SELECT m + i, CASE WHEN i = 1 THEN (" +
         parent_sql + ") ELSE m + i - 1 END, X'4C00', X'004C', 1, 0 FROM n, b;";
}

// SQL for the id of the key at `path` below HKEY_LOCAL_MACHINE, components
// given in upper case as the store folds them (ASCII only).
inline std::string KeyIdSql(const std::vector<std::string>& path) {
  std::string sql = "1";
  for (const auto& c : path) {
    std::string hex;
    for (unsigned char ch : c) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "00%02X", ch);
      hex += buf;
    }
    sql = "(SELECT id FROM keys WHERE parent = " + sql + " AND lname = X'" + hex + "')";
  }
  return sql;
}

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
