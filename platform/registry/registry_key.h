// An open registry key: the object behind a key handle in the process handle
// table, and the resolution of any HKEY (predefined root or handle) to the
// store, key and rights it stands for.
//
// A RegistryKey is immutable after creation except for the watches hung on
// it (see registry_watch.h); any thread may use it. Closing its last handle
// fires the watches registered through it, as Windows signals a pending
// notification when the key is closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/registry/registry_store.h"

namespace zyl::platform {

class RegistryKey : public KernelObject {
 public:
  RegistryKey(std::shared_ptr<RegistryStore> store, RegKeyId id, std::u16string path, DWORD access)
      : store_(std::move(store)), id_(id), path_(std::move(path)), access_(access) {}
  ObjectType type() const override { return ObjectType::kRegistryKey; }
  void OnHandleClosed() override;

  const std::shared_ptr<RegistryStore>& store() const { return store_; }
  RegKeyId id() const { return id_; }
  // Folded absolute path, e.g. "HKEY_LOCAL_MACHINE\SOFTWARE\X".
  const std::u16string& path() const { return path_; }
  DWORD access() const { return access_; }

 private:
  std::shared_ptr<RegistryStore> store_;
  RegKeyId id_;
  std::u16string path_;
  DWORD access_;
};

// What an HKEY stands for at the moment of the call.
struct KeyRef {
  std::shared_ptr<RegistryStore> store;
  RegKeyId id = 0;
  std::u16string path;
  DWORD access = 0;
  bool predefined = false;
  std::shared_ptr<RegistryKey> object;  // null for predefined roots
};

// Resolves `key`: ERROR_INVALID_HANDLE for anything that is neither a
// supported predefined root nor a key handle.
DWORD ResolveKey(HKEY key, KeyRef* out);

// Whether the calling process may write below the folded absolute `path`:
// root may write everything, other users only their own HKEY_USERS\<uid>.
bool MayWrite(const std::u16string& path);

// The components of `sub_key` below a key whose folded path is `base_path`,
// with the Wow6432Node alias removed.
std::vector<std::u16string> KeyComponents(const std::u16string& base_path,
                                          std::u16string_view sub_key);

}  // namespace zyl::platform
