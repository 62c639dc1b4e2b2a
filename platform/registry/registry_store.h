// The registry store of one machine instance: a SQLite database
// (<root>/registry.db, WAL mode) shared by every process of the instance.
//
// Tables: keys (a tree: id, parent, name as created, folded name for
// case-insensitive lookup and ordering, class, last write time), vals (per
// key; folded name unique; data bytes exactly as written) and changes (the
// change journal: folded key path and kind, one row per write, read by the
// change watchers of every process). Every write runs in its own IMMEDIATE
// transaction (or in a savepoint of the calling thread's batch), so
// concurrent writers in many processes wait for each other (busy time-out)
// and nothing is lost. After a write commits, the sequence word of the shared
// notify file (<root>/run/registry.notify) is bumped and woken.
//
// One store object per process and root (ForCurrentInstance); key handles
// hold it by shared_ptr. All methods lock the store's recursive mutex (one
// SQLite connection per store), so any thread may call them. Paths and names
// are UTF-16; "folded" means upper-cased code unit by code unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zyl::platform {

using RegKeyId = int64_t;

// Upper-cases each UTF-16 code unit (simple case mapping), as key and value
// names compare.
std::u16string FoldRegistryName(std::u16string_view name);

// The current time as a FILETIME count (100 ns since 1601).
int64_t RegistryNow();

// Kinds of journal entries; the low four bits are the notify filter bits.
enum RegChangeKind : uint32_t {
  kRegChangeName = 0x1,     // a subkey of the key came or went
  kRegChangeLastSet = 0x4,  // a value of the key was set or deleted
  kRegChangeDeleted = 0x100,  // the key itself (and all below it) was deleted
};

struct RegChange {
  int64_t seq;
  std::u16string path;  // folded absolute path
  uint32_t kind;
};

struct RegValueRecord {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

struct RegKeyInfo {
  std::u16string key_class;
  DWORD sub_keys = 0;
  DWORD max_sub_key_len = 0;   // UTF-16 units
  DWORD max_class_len = 0;
  DWORD values = 0;
  DWORD max_value_name_len = 0;
  DWORD max_value_len = 0;     // bytes
  int64_t last_write = 0;
};

class RegistryStore {
 public:
  // The store of the instance that ZYL_ROOT names now (opened on first use
  // and reused while the root stays the same). Null with *error set when the
  // database cannot be opened.
  static std::shared_ptr<RegistryStore> ForCurrentInstance(DWORD* error);

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  const std::string& root() const { return root_; }

  static constexpr size_t kMaxKeyDepth = 512;

  // The key of a hive root ("HKEY_LOCAL_MACHINE" or "HKEY_USERS"), or of a
  // path below it given as components, created when `create` is set.
  // `path` receives the key's folded absolute path. A key is never created
  // more than kMaxKeyDepth levels below its hive root
  // (ERROR_INVALID_PARAMETER); existing deeper keys can be opened.
  DWORD Resolve(RegKeyId base, const std::vector<std::u16string>& components, bool create,
                const std::u16string& key_class, RegKeyId* id, bool* created);
  DWORD HiveRoot(const std::u16string& hive_name, RegKeyId* id);
  // Whether the key still exists.
  bool Exists(RegKeyId id);
  // The folded absolute path of a key (walks to the hive root).
  DWORD PathOf(RegKeyId id, std::u16string* path);

  DWORD SetValue(RegKeyId key, const std::u16string& path, const std::u16string& name, DWORD type,
                 const void* data, size_t size);
  DWORD GetValue(RegKeyId key, const std::u16string& name, RegValueRecord* out);
  DWORD DeleteValue(RegKeyId key, const std::u16string& path, const std::u16string& name);
  DWORD EnumKey(RegKeyId key, DWORD index, std::u16string* name, std::u16string* key_class,
                int64_t* last_write);
  DWORD EnumValue(RegKeyId key, DWORD index, RegValueRecord* out);
  DWORD QueryInfo(RegKeyId key, RegKeyInfo* info);
  // All value names and data (for the A-form size maxima).
  DWORD AllValues(RegKeyId key, std::vector<RegValueRecord>* out);
  DWORD AllSubKeyNames(RegKeyId key, std::vector<std::u16string>* out);
  // Deletes key `id` (whose folded path is `path`); with `recursive` false it
  // fails with ERROR_ACCESS_DENIED when the key has subkeys. A hive root
  // cannot be deleted. A tree of any depth is deleted (deepest keys first).
  DWORD DeleteKey(RegKeyId id, const std::u16string& path, bool recursive);
  // Deletes every value and subkey of `id`, keeping the key.
  DWORD ClearKey(RegKeyId id, const std::u16string& path);

  // Forces committed writes to disk (commits are ordered and atomic but only
  // made durable at checkpoints otherwise).
  DWORD Flush();

  // The journal: the newest sequence number, and the entries after `seq`.
  // `*gap` is set when entries after `seq` were already pruned (the caller
  // cannot know what they were).
  DWORD LastChange(int64_t* seq);
  DWORD ChangesSince(int64_t seq, std::vector<RegChange>* out, bool* gap);

  // A batch: every write of this thread between BeginBatch and EndBatch is
  // one transaction (EndBatch(false) undoes them all). Other threads of the
  // process wait for the batch to end. Batches nest.
  DWORD BeginBatch();
  DWORD EndBatch(bool commit);

  // The shared sequence word that is bumped after each committed write
  // (null when the notify file could not be made).
  std::atomic<uint32_t>* notify_word() const { return notify_word_; }

 private:
  explicit RegistryStore(std::string root);
  DWORD Open();
  // WAL mode, schema and hive roots; returns the SQLite result code.
  int InitializeSchema();
  DWORD Exec(const char* sql);
  // Runs `body` in a write transaction (or a savepoint inside a batch) and
  // commits it; any error rolls back.
  DWORD Write(const std::function<DWORD()>& body);
  DWORD Journal(const std::u16string& path, uint32_t kind);
  DWORD Touch(RegKeyId id, int64_t now);
  void Notify();
  // Levels between `id` and its hive root (a hive root is level 0), or
  // kMaxKeyDepth + 1 for any deeper key; an error when the chain is broken.
  DWORD DepthOf(RegKeyId id, size_t* depth);
  // Whether the cursor of the last enumeration still describes the store:
  // nothing was committed since, by this connection or another one.
  int64_t StoreVersion();
  sqlite3_stmt* Prepare(const char* sql);
  DWORD SqlError(int rc);

  std::string root_;
  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  int batch_depth_ = 0;
  bool batch_failed_ = false;
  bool pending_notify_ = false;
  void* notify_map_ = nullptr;
  std::atomic<uint32_t>* notify_word_ = nullptr;
  // Where the last enumeration stopped, so that the next index continues
  // from there instead of skipping all earlier entries again.
  struct EnumCursor {
    RegKeyId key = 0;
    DWORD index = 0;
    std::string position;  // keys: the folded name; values: the row id
    int64_t version = -1;
  };
  EnumCursor key_cursor_;
  EnumCursor value_cursor_;
};

// Splits a registry path at backslashes; empty components (doubled or
// trailing backslashes) are dropped.
std::vector<std::u16string> SplitRegistryPath(std::u16string_view path);

}  // namespace zyl::platform
