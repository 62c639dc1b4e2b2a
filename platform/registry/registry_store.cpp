/*
 * Keeps an instance's registry in an SQLite database with three tables: keys, values and a journal
 * of changed paths. ForCurrentInstance() hands out the store cached for the process and opens it
 * when needed. Operations that change keys or values run as a body inside Write(), which supplies
 * the transaction, or a savepoint within a batch; the body changes rows, stamps the key and adds
 * to the journal. After the outermost commit a counter in a shared page is bumped, and
 * ChangesSince() tells what changed. The lock mu_ guards the connection, the cached statements,
 * the enumeration cursors and the batch state, and is taken recursively.
 */
#include "platform/registry/registry_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <cwctype>
#include <unordered_map>

#include "platform/base/errors.h"
#include "platform/base/waitable.h"
#include "platform/base/win_time.h"
#include "platform/instance/instance.h"
#include "platform/kernel/mapping_guard.h"

namespace zyl::platform {
namespace {

// Row ids of the two hives. InitializeSchema() writes them and HiveRoot() returns them without a
// query; subkeys in existing databases refer to these numbers as their parent, so they must not
// change.
constexpr RegKeyId kMachineRootId = 1;
constexpr RegKeyId kUsersRootId = 2;
constexpr int64_t kJournalKeep = 8192;     // entries kept behind the newest
constexpr int64_t kJournalPruneEvery = 512;
constexpr size_t kNotifyFileSize = 4096;
constexpr int kBusyTimeoutMs = 60000;
// Levels below a deleted key that a recursive delete walks at most: far more
// than any key can be created with, and a bound on a damaged store.
constexpr int64_t kMaxDeleteDepth = 1'000'000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name BLOB NOT NULL,
  lname BLOB NOT NULL,
  nlen INTEGER NOT NULL,
  class BLOB NOT NULL DEFAULT x'',
  written INTEGER NOT NULL,
  UNIQUE(parent, lname));
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name BLOB NOT NULL,
  lname BLOB NOT NULL,
  nlen INTEGER NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, lname));
CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key, id);
CREATE TABLE IF NOT EXISTS changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  path BLOB NOT NULL,
  kind INTEGER NOT NULL);
)sql";

// A fixed locale makes folding independent of the locale the process runs in. If it cannot be
// created the result stays null, and FoldRegistryName() then folds ASCII letters only.
locale_t FoldLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Names are stored as UTF-16LE bytes; folded names as big-endian UTF-16 so
// that byte order is code-unit order (the enumeration order of subkeys).
std::string LeBytes(const std::u16string& s) {
  // Copies the code units as they lie in memory, so the result is little-endian only on a
  // little-endian host.
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}
// SQLite compares blobs byte by byte. U+00FF becomes 00 FF and U+0100 becomes 01 00, which sort in
// that order; as little-endian bytes, FF 00 and 00 01, they would sort the other way round.
std::string BeBytes(const std::u16string& s) {
  std::string out(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    out[2 * i] = static_cast<char>(s[i] >> 8);
    out[2 * i + 1] = static_cast<char>(s[i] & 0xFF);
  }
  return out;
}
// An odd last byte is dropped: 5 bytes give 2 code units.
std::u16string FromLe(const void* p, int bytes) {
  std::u16string s(static_cast<size_t>(bytes) / 2, u'\0');
  if (!s.empty()) std::memcpy(s.data(), p, s.size() * 2);
  return s;
}

// A prepared statement that is reset when it goes out of scope.
class Stmt {
 public:
  // The statement is borrowed from the store's cache, which finalizes it. It may be null when
  // Prepare() failed, so callers check ok() before they bind. Resetting at scope end matters
  // because a SELECT left in mid-step keeps its read transaction open, and because the next user
  // gets the same statement object.
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  bool ok() const { return s_ != nullptr; }
  // Parameters count from 1, while the columns read by the Col methods count from 0.
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Blob(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may pass temporaries. An empty
    // string still has a non-null data() and is bound as an empty blob, not as NULL, which the NOT
    // NULL columns would refuse.
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
  bool ColNull(int i) { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::string ColBlob(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an
    // empty string.
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::u16string ColWide(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? FromLe(p, n) : std::u16string();
  }

 private:
  sqlite3_stmt* s_;
};

// "A\B" gives "A"; a path without a backslash, such as a hive root, gives an empty string.
std::u16string ParentPath(const std::u16string& path) {
  size_t pos = path.rfind(u'\\');
  return pos == std::u16string::npos ? std::u16string() : path.substr(0, pos);
}

// The store shared within this process, and the process that cached it. Since pid starts at 0, the
// first call of ForCurrentInstance() takes the fork branch, finds no store there and just records
// its own pid.
struct StoreCache {
  std::mutex mu;
  std::shared_ptr<RegistryStore> current;
  pid_t pid = 0;
};

StoreCache& Cache() {
  // Never destroyed: key handles may be closed from static destructors.
  static StoreCache* cache = new StoreCache;
  return *cache;
}

}  // namespace

// Upper-cases one code unit at a time, so the length never changes: "é" (U+00E9) becomes U+00C9.
// Surrogates stay as they are, and a result that would not fit one ordinary code unit is ignored.
// The lname columns hold names folded this way; with a different folding, names already stored
// would no longer be found.
std::u16string FoldRegistryName(std::u16string_view name) {
  std::u16string out(name);
  locale_t loc = FoldLocale();
  for (auto& c : out) {
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    } else if ((c < 0xD800 || c > 0xDFFF) && loc) {
      wint_t up = towupper_l(static_cast<wint_t>(c), loc);
      if (up <= 0xFFFF && (up < 0xD800 || up > 0xDFFF)) c = static_cast<char16_t>(up);
    }
  }
  return out;
}

int64_t RegistryNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>(FileTimeToU64(now));
}

// Empty components vanish, so "\A\\B\" gives A and B, and an empty path gives an empty list. The
// loop also runs with start equal to the size, where it adds nothing and then ends.
std::vector<std::u16string> SplitRegistryPath(std::u16string_view path) {
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns the cached store if it belongs to the current root; otherwise opens one and puts it in
// the cache. A store replaced this way lives on while someone, such as an open key, still holds a
// pointer to it. `error` is written only on failure.
std::shared_ptr<RegistryStore> RegistryStore::ForCurrentInstance(DWORD* error) {
  std::string root = InstanceRoot();
  auto& cache = Cache();
  // Held through Open() too, so two threads that ask at once do not both open the database.
  std::lock_guard guard(cache.mu);
  if (cache.pid != getpid()) {
    // A forked child must not use its parent's connection, nor close it
    // (that would disturb the parent's locks): it is left behind unused.
    if (cache.current) new std::shared_ptr<RegistryStore>(std::move(cache.current));
    cache.current.reset();
    cache.pid = getpid();
  }
  if (cache.current && cache.current->root() == root) return cache.current;
  std::shared_ptr<RegistryStore> store(new RegistryStore(root));
  DWORD rc = store->Open();
  if (rc != ERROR_SUCCESS) {
    *error = rc;
    return nullptr;
  }
  cache.current = store;
  return store;
}

RegistryStore::RegistryStore(std::string root) : root_(std::move(root)) {}

RegistryStore::~RegistryStore() {
  // Statements must be finalized before the connection is closed: sqlite3_close_v2() would
  // otherwise keep it alive until the last of them is gone.
  for (auto& [sql, s] : statements_) sqlite3_finalize(s);
  if (db_) sqlite3_close_v2(db_);
  if (notify_map_) {
    UnguardSharedView(notify_map_);
    munmap(notify_map_, kNotifyFileSize);
  }
}

DWORD RegistryStore::SqlError(int rc) {
  // The low byte is the primary result code; extended codes add detail above it.
  // SQLITE_BUSY_SNAPSHOT, 517, is 2 * 256 + 5 and so counts as SQLITE_BUSY, 5. A busy time-out has
  // no case of its own here and ends up as ERROR_REGISTRY_IO_FAILED.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_CANTOPEN:
      // errno still describes the failed open only if nothing else has set it in between, so
      // convert the result code right after the SQLite call.
      return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

DWORD RegistryStore::Exec(const char* sql) {
  return SqlError(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

// Returns null on failure, and nothing is cached then, so the next call tries again. Two live Stmt
// objects on the same literal would share one statement and disturb each other; loops that reuse a
// query therefore let the previous Stmt go out of scope first.
sqlite3_stmt* RegistryStore::Prepare(const char* sql) {
  // Statements are cached by the address of their text (all are literals).
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  statements_.emplace(sql, s);
  return s;
}

// Runs at each open, on new and existing databases alike, hence IF NOT EXISTS and INSERT OR
// IGNORE. Returns an SQLite code, not a Windows error, so that Open() can tell a busy database
// from other failures.
int RegistryStore::InitializeSchema() {
  int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    int64_t now = RegistryNow();
    // The insert can be prepared only now that the tables exist. UNIQUE(parent, lname) does not
    // stop duplicate hives, because SQL treats NULL parents as distinct; the fixed id does.
    Stmt ins(Prepare(
        "INSERT OR IGNORE INTO keys(id, parent, name, lname, nlen, written) VALUES(?,NULL,?,?,?,?)"));
    if (!ins.ok()) rc = sqlite3_errcode(db_);
    const std::pair<RegKeyId, std::u16string> hives[] = {{kMachineRootId, u"HKEY_LOCAL_MACHINE"},
                                                         {kUsersRootId, u"HKEY_USERS"}};
    for (const auto& [id, name] : hives) {
      if (rc != SQLITE_OK) break;
      ins.Int(1, id).Blob(2, LeBytes(name)).Blob(3, BeBytes(name)).Int(4, static_cast<int64_t>(name.size())).Int(5, now);
      int s = ins.Step();
      if (s != SQLITE_DONE) rc = s;
      ins.Reset();
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  // Also covers a COMMIT that failed as busy, which leaves the transaction open: the next
  // attempt's BEGIN would then fail.
  if (rc != SQLITE_OK) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

// On failure the object may be half open; the destructor releases what was acquired. The notify
// file is optional: if it cannot be opened, sized or mapped, notify_word_ stays unset, Notify()
// does nothing and the store still opens.
DWORD RegistryStore::Open() {
  if (!EnsureInstanceRoot(root_)) return GetLastError();
  std::string path = root_ + "/registry.db";
  struct stat st;
  // Must be asked before sqlite3_open_v2(), which creates the file.
  bool fresh = stat(path.c_str(), &st) != 0;
  // NOMUTEX turns off SQLite's own locking of the connection, so mu_ has to be held around its use
  // once the store is shared.
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return SqlError(rc);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (fresh) {
    // The store is the product group's, never readable by others.
    if (chown(path.c_str(), static_cast<uid_t>(-1), ProductGroupId()) != 0) errno = 0;
    chmod(path.c_str(), 0660);
  }
  // Processes that open a fresh store together race for the switch to WAL
  // and for the schema; the loser of a race that the busy handler does not
  // cover sees SQLITE_BUSY and tries again.
  DWORD err = ERROR_SUCCESS;
  // 60000 / 5 gives 12000 attempts with pauses of 5 ms, about 60 s of sleep; time spent in the
  // busy handler comes on top.
  for (int attempt = 0; attempt < kBusyTimeoutMs / 5; ++attempt) {
    int init_rc = InitializeSchema();
    if ((init_rc & 0xFF) != SQLITE_BUSY && (init_rc & 0xFF) != SQLITE_LOCKED) {
      err = SqlError(init_rc);
      break;
    }
    err = ERROR_BUSY;
    usleep(5000);
  }
  if (err) return err;

  // The notify file: one page whose first word counts committed writes.
  std::string run = root_ + "/run";
  if (EnsureDirectory(run, 0770)) {
    std::string notify = run + "/registry.notify";
    // The run directory is writable by the product group: a link or a
    // special file planted there must not make us chmod, grow or map
    // something else.
    int fd = open(notify.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
    struct stat nst;
    if (fd >= 0 && (fstat(fd, &nst) != 0 || !S_ISREG(nst.st_mode))) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      // The umask cuts the mode passed to open(): with 022 the file would get 0640 and the group
      // could not write. The mode is repaired only by the file's owner.
      if (nst.st_uid == geteuid() && (nst.st_mode & 0777) != 0660) {
        if (fchown(fd, static_cast<uid_t>(-1), ProductGroupId()) != 0) errno = 0;
        fchmod(fd, 0660);
      }
      // A file shorter than the page would fault on the first access.
      bool sized = fstat(fd, &nst) == 0 && (nst.st_size >= static_cast<off_t>(kNotifyFileSize) ||
                                            ftruncate(fd, kNotifyFileSize) == 0);
      void* map = sized ? mmap(nullptr, kNotifyFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                        : MAP_FAILED;
      // The mapping stays valid after its descriptor is closed.
      close(fd);
      if (map != MAP_FAILED) {
        // The group may shorten the file: a write then lands in private
        // memory instead of killing the writer.
        GuardSharedView(map, kNotifyFileSize);
        notify_map_ = map;
        notify_word_ = static_cast<std::atomic<uint32_t>*>(map);
      }
    }
  }
  return ERROR_SUCCESS;
}

// Called after the outermost COMMIT: a watcher woken earlier would still read the old state.
void RegistryStore::Notify() {
  pending_notify_ = false;
  if (!notify_word_) return;
  BumpAndWake(notify_word_, true);
}

// Runs `body` so that its changes take effect together or not at all: an error from `body` undoes
// what it did. `body` runs with mu_ held and may call methods that lock it again.
DWORD RegistryStore::Write(const std::function<DWORD()>& body) {
  std::lock_guard guard(mu_);
  if (batch_depth_ > 0) {
    // Inside a batch the savepoint confines a failure to this one write; earlier writes of the
    // batch survive.
    DWORD err = Exec("SAVEPOINT w");
    if (err) return err;
    err = body();
    if (err) Exec("ROLLBACK TO w");
    // Needed after a failure as well, because ROLLBACK TO undoes the changes but leaves the
    // savepoint open.
    Exec("RELEASE w");
    return err;
  }
  // IMMEDIATE takes the write lock before `body` reads anything. What `body` checks, such as
  // whether a key exists, then cannot be changed by another process before it writes.
  DWORD err = Exec("BEGIN IMMEDIATE");
  if (err) return err;
  err = body();
  if (!err) err = Exec("COMMIT");
  if (err) {
    Exec("ROLLBACK");
    pending_notify_ = false;
    return err;
  }
  if (pending_notify_) Notify();
  return ERROR_SUCCESS;
}

// On success mu_ stays locked until the matching EndBatch(), which the same thread must call. On
// failure it is released and EndBatch() must not be called. Batches may nest; the outermost one
// owns the transaction.
DWORD RegistryStore::BeginBatch() {
  mu_.lock();
  if (batch_depth_ == 0) {
    DWORD err = Exec("BEGIN IMMEDIATE");
    if (err) {
      mu_.unlock();
      return err;
    }
    batch_failed_ = false;
  }
  ++batch_depth_;
  return ERROR_SUCCESS;
}

DWORD RegistryStore::EndBatch(bool commit) {
  DWORD err = ERROR_SUCCESS;
  // An inner batch that ends without commit dooms the whole transaction: the outermost EndBatch()
  // rolls back, even if called with true.
  if (!commit) batch_failed_ = true;
  if (--batch_depth_ == 0) {
    if (!batch_failed_) err = Exec("COMMIT");
    if (batch_failed_ || err) {
      Exec("ROLLBACK");
      pending_notify_ = false;
    } else if (pending_notify_) {
      Notify();
    }
  }
  mu_.unlock();
  return err;
}

// Records a change within the caller's transaction, so a rollback removes the entry too. `path` is
// stored as given; Resolve() passes folded paths, and other callers should do the same.
DWORD RegistryStore::Journal(const std::u16string& path, uint32_t kind) {
  Stmt ins(Prepare("INSERT INTO changes(path, kind) VALUES(?, ?)"));
  if (!ins.ok()) return ERROR_REGISTRY_IO_FAILED;
  ins.Blob(1, LeBytes(path)).Int(2, kind);
  int rc = ins.Step();
  if (rc != SQLITE_DONE) return SqlError(rc);
  int64_t seq = sqlite3_last_insert_rowid(db_);
  // At seq 10240, a multiple of 512, entries up to 10240 - 8192 = 2048 go and 8192 remain. At seq
  // 512 the limit is negative and nothing is deleted. Between two prunings the journal grows to at
  // most 8192 + 511 entries.
  if (seq % kJournalPruneEvery == 0) {
    Stmt prune(Prepare("DELETE FROM changes WHERE seq <= ?"));
    if (!prune.ok()) return ERROR_REGISTRY_IO_FAILED;
    prune.Int(1, seq - kJournalKeep);
    rc = prune.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
  }
  // Only marks the need to notify; Write() or EndBatch() acts on it after the commit, so a batch
  // with many entries wakes watchers once.
  pending_notify_ = true;
  return ERROR_SUCCESS;
}

DWORD RegistryStore::Touch(RegKeyId id, int64_t now) {
  Stmt up(Prepare("UPDATE keys SET written = ? WHERE id = ?"));
  if (!up.ok()) return ERROR_REGISTRY_IO_FAILED;
  up.Int(1, now).Int(2, id);
  int rc = up.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

// A failed query also answers false, so callers then report ERROR_KEY_DELETED.
bool RegistryStore::Exists(RegKeyId id) {
  std::lock_guard guard(mu_);
  Stmt q(Prepare("SELECT 1 FROM keys WHERE id = ?"));
  if (!q.ok()) return false;
  q.Int(1, id);
  return q.Step() == SQLITE_ROW;
}

// Compares exactly, so the name must already be folded to upper case.
DWORD RegistryStore::HiveRoot(const std::u16string& hive_name, RegKeyId* id) {
  if (hive_name == u"HKEY_LOCAL_MACHINE") {
    *id = kMachineRootId;
  } else if (hive_name == u"HKEY_USERS") {
    *id = kUsersRootId;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  return ERROR_SUCCESS;
}

// Climbs from the key to its hive, collecting folded names, then joins them in reverse: X,
// SOFTWARE, HKEY_LOCAL_MACHINE becomes "HKEY_LOCAL_MACHINE\SOFTWARE\X". The bound of 4096 levels
// ends the climb if parents form a loop, with ERROR_REGISTRY_CORRUPT.
DWORD RegistryStore::PathOf(RegKeyId id, std::u16string* path) {
  std::lock_guard guard(mu_);
  std::vector<std::u16string> parts;
  RegKeyId cur = id;
  for (int depth = 0; depth < 4096; ++depth) {
    Stmt q(Prepare("SELECT parent, name FROM keys WHERE id = ?"));
    if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
    q.Int(1, cur);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : SqlError(rc);
    parts.push_back(FoldRegistryName(q.ColWide(1)));
    if (q.ColNull(0)) {
      path->clear();
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!path->empty()) path->push_back(u'\\');
        *path += *it;
      }
      return ERROR_SUCCESS;
    }
    cur = q.ColInt(0);
  }
  return ERROR_REGISTRY_CORRUPT;
}

// A hive has depth 0 and a key directly below it depth 1. A key that is too deep gives
// kMaxKeyDepth + 1 with ERROR_SUCCESS, and the caller compares.
DWORD RegistryStore::DepthOf(RegKeyId id, size_t* depth) {
  std::lock_guard guard(mu_);
  RegKeyId cur = id;
  // Only whether a key is within kMaxKeyDepth matters: the walk stops above.
  for (size_t levels = 0; levels <= kMaxKeyDepth; ++levels) {
    Stmt q(Prepare("SELECT parent FROM keys WHERE id = ?"));
    if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
    q.Int(1, cur);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : SqlError(rc);
    if (q.ColNull(0)) {
      *depth = levels;
      return ERROR_SUCCESS;
    }
    cur = q.ColInt(0);
  }
  *depth = kMaxKeyDepth + 1;
  return ERROR_SUCCESS;
}

// Finds the key reached from `base` through `components` and, with `create`, adds the missing
// ones. An empty list yields `base` itself. `*id` is set only on success, and `*created` tells
// whether a key was added.
DWORD RegistryStore::Resolve(RegKeyId base, const std::vector<std::u16string>& components,
                             bool create, const std::u16string& key_class, RegKeyId* id,
                             bool* created) {
  for (const auto& c : components) {
    if (c.size() > 255) return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard guard(mu_);
  if (created) *created = false;
  // Read-only walk first: most calls open keys that exist.
  auto walk = [&](RegKeyId* cur, size_t* done) -> DWORD {
    *cur = base;
    *done = 0;
    for (const auto& c : components) {
      Stmt q(Prepare("SELECT id FROM keys WHERE parent = ? AND lname = ?"));
      if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
      q.Int(1, *cur).Blob(2, BeBytes(FoldRegistryName(c)));
      int rc = q.Step();
      if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
      if (rc != SQLITE_ROW) return SqlError(rc);
      *cur = q.ColInt(0);
      // Counts the components found. When the walk stops at a missing one, *cur is the deepest
      // existing key and *done the index of the first component to create.
      ++*done;
    }
    return ERROR_SUCCESS;
  };
  // Without this check a deleted base would be reported as ERROR_FILE_NOT_FOUND, or as found when
  // there are no components.
  if (!Exists(base)) return ERROR_KEY_DELETED;
  RegKeyId cur;
  size_t done;
  DWORD err = walk(&cur, &done);
  if (err != ERROR_FILE_NOT_FOUND || !create) {
    if (!err) *id = cur;
    return err;
  }
  return Write([&]() -> DWORD {
    // Another process may have created some or all of the keys since the first walk. Under the
    // write lock the answer is final, and if the whole path now exists `*created` stays false.
    DWORD e = walk(&cur, &done);
    if (e == ERROR_SUCCESS) {
      *id = cur;
      return ERROR_SUCCESS;
    }
    if (e != ERROR_FILE_NOT_FOUND) return e;
    size_t depth = 0;
    e = DepthOf(cur, &depth);
    if (e) return e;
    // With `cur` at depth 3 and two of five components found, the new key would lie at 3 + (5 - 2)
    // = 6.
    if (depth + (components.size() - done) > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    std::u16string path;
    e = PathOf(cur, &path);
    if (e) return e;
    int64_t now = RegistryNow();
    e = Touch(cur, now);
    if (e) return e;
    // A new key is a change of its parent's list of names. Creating A\B below S records S and then
    // S\A, but not S\A\B, which has gained no subkey.
    e = Journal(path, kRegChangeName);
    if (e) return e;
    for (size_t i = done; i < components.size(); ++i) {
      const auto& c = components[i];
      std::u16string folded = FoldRegistryName(c);
      Stmt ins(Prepare(
          "INSERT INTO keys(parent, name, lname, nlen, class, written) VALUES(?,?,?,?,?,?)"));
      if (!ins.ok()) return ERROR_REGISTRY_IO_FAILED;
      // Only the last key gets the caller's class; intermediate keys get an empty one.
      bool last = i + 1 == components.size();
      ins.Int(1, cur).Blob(2, LeBytes(c)).Blob(3, BeBytes(folded)).Int(4, static_cast<int64_t>(c.size()))
          .Blob(5, last ? LeBytes(key_class) : std::string()).Int(6, now);
      int rc = ins.Step();
      if (rc != SQLITE_DONE) return SqlError(rc);
      cur = sqlite3_last_insert_rowid(db_);
      path += u'\\';
      path += folded;
      if (!last) {
        e = Journal(path, kRegChangeName);
        if (e) return e;
      }
    }
    *id = cur;
    if (created) *created = true;
    return ERROR_SUCCESS;
  });
}

// `key` selects the row, while `path` serves only the journal; the two must name the same key.
DWORD RegistryStore::SetValue(RegKeyId key, const std::u16string& path, const std::u16string& name,
                              DWORD type, const void* data, size_t size) {
  if (name.size() > 16383) return ERROR_INVALID_PARAMETER;
  std::string bytes(static_cast<const char*>(data), size);
  return Write([&]() -> DWORD {
    if (!Exists(key)) return ERROR_KEY_DELETED;
    std::string folded = BeBytes(FoldRegistryName(name));
    // Updating in place keeps the row's id, and with it the value's position in EnumValue(), as
    // well as the spelling the name was first given.
    Stmt up(Prepare("UPDATE vals SET type = ?, data = ? WHERE key = ? AND lname = ?"));
    if (!up.ok()) return ERROR_REGISTRY_IO_FAILED;
    up.Int(1, type).Blob(2, bytes).Int(3, key).Blob(4, folded);
    int rc = up.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    // SQLite counts matched rows even if their contents stay the same, so zero means that the
    // value does not exist yet.
    if (sqlite3_changes(db_) == 0) {
      Stmt ins(Prepare("INSERT INTO vals(key, name, lname, nlen, type, data) VALUES(?,?,?,?,?,?)"));
      if (!ins.ok()) return ERROR_REGISTRY_IO_FAILED;
      ins.Int(1, key).Blob(2, LeBytes(name)).Blob(3, folded).Int(4, static_cast<int64_t>(name.size()))
          .Int(5, type).Blob(6, bytes);
      rc = ins.Step();
      if (rc != SQLITE_DONE) return SqlError(rc);
    }
    DWORD e = Touch(key, RegistryNow());
    if (e) return e;
    return Journal(path, kRegChangeLastSet);
  });
}

DWORD RegistryStore::GetValue(RegKeyId key, const std::u16string& name, RegValueRecord* out) {
  std::lock_guard guard(mu_);
  Stmt q(Prepare("SELECT name, type, data FROM vals WHERE key = ? AND lname = ?"));
  if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
  q.Int(1, key).Blob(2, BeBytes(FoldRegistryName(name)));
  int rc = q.Step();
  // No row has two possible reasons; the extra query tells a missing value from a deleted key.
  if (rc == SQLITE_DONE) return Exists(key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return SqlError(rc);
  out->name = q.ColWide(0);
  out->type = static_cast<DWORD>(q.ColInt(1));
  out->data = q.ColBlob(2);
  return ERROR_SUCCESS;
}

DWORD RegistryStore::DeleteValue(RegKeyId key, const std::u16string& path,
                                 const std::u16string& name) {
  return Write([&]() -> DWORD {
    if (!Exists(key)) return ERROR_KEY_DELETED;
    Stmt del(Prepare("DELETE FROM vals WHERE key = ? AND lname = ?"));
    if (!del.ok()) return ERROR_REGISTRY_IO_FAILED;
    del.Int(1, key).Blob(2, BeBytes(FoldRegistryName(name)));
    int rc = del.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    // The error makes Write() undo the transaction, so deleting a missing value leaves no trace in
    // the journal or the key's time.
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
    DWORD e = Touch(key, RegistryNow());
    if (e) return e;
    return Journal(path, kRegChangeLastSet);
  });
}

// Returns -1 when the version cannot be read, which stops the enumerations from continuing at a
// cursor. Callers hold mu_.
int64_t RegistryStore::StoreVersion() {
  // data_version moves when another connection commits; total_changes when
  // this one writes. Both only grow, so their sum identifies a state.
  Stmt q(Prepare("PRAGMA data_version"));
  if (!q.ok() || q.Step() != SQLITE_ROW) return -1;
  return q.ColInt(0) + sqlite3_total_changes64(db_);
}

DWORD RegistryStore::EnumKey(RegKeyId key, DWORD index, std::u16string* name,
                             std::u16string* key_class, int64_t* last_write) {
  std::lock_guard guard(mu_);
  // Enumerating index after index continues from the previous name through
  // the (parent, lname) index: linear in the number of subkeys in total.
  const int64_t version = StoreVersion();
  // The saved position applies only to the same key, an unchanged store and the index directly
  // after the last one: after index 4, index 5 continues and index 7 counts from the start. index
  // > 0 keeps index - 1 from wrapping around to the largest DWORD.
  const bool next = version >= 0 && key_cursor_.version == version && key_cursor_.key == key &&
                    index > 0 && key_cursor_.index == index - 1;
  Stmt q(Prepare(next ? "SELECT name, class, written, lname FROM keys WHERE parent = ? AND lname > ? "
                        "ORDER BY lname LIMIT 1"
                      : "SELECT name, class, written, lname FROM keys WHERE parent = ? ORDER BY lname "
                        "LIMIT 1 OFFSET ?"));
  if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
  q.Int(1, key);
  if (next) {
    q.Blob(2, key_cursor_.position);
  } else {
    q.Int(2, index);
  }
  // Cleared before the step, so an error or the end of the list leaves no cursor behind.
  key_cursor_.version = -1;
  int rc = q.Step();
  if (rc == SQLITE_DONE) return Exists(key) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return SqlError(rc);
  *name = q.ColWide(0);
  if (key_class) *key_class = q.ColWide(1);
  if (last_write) *last_write = q.ColInt(2);
  key_cursor_ = {key, index, q.ColBlob(3), version};
  return ERROR_SUCCESS;
}

// Works like EnumKey(), but in order of row id, which is the order in which the values were
// created.
DWORD RegistryStore::EnumValue(RegKeyId key, DWORD index, RegValueRecord* out) {
  std::lock_guard guard(mu_);
  const int64_t version = StoreVersion();
  const bool next = version >= 0 && value_cursor_.version == version && value_cursor_.key == key &&
                    index > 0 && value_cursor_.index == index - 1;
  Stmt q(Prepare(next ? "SELECT name, type, data, id FROM vals WHERE key = ? AND id > ? ORDER BY id LIMIT 1"
                      : "SELECT name, type, data, id FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?"));
  if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
  q.Int(1, key);
  // The cursor keeps its position as a string, here the row id in decimal. It is parsed only when
  // `next` holds, since std::stoll() throws on an empty string.
  q.Int(2, next ? std::stoll(value_cursor_.position) : static_cast<int64_t>(index));
  value_cursor_.version = -1;
  int rc = q.Step();
  if (rc == SQLITE_DONE) return Exists(key) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return SqlError(rc);
  out->name = q.ColWide(0);
  out->type = static_cast<DWORD>(q.ColInt(1));
  out->data = q.ColBlob(2);
  value_cursor_ = {key, index, std::to_string(q.ColInt(3)), version};
  return ERROR_SUCCESS;
}

DWORD RegistryStore::QueryInfo(RegKeyId key, RegKeyInfo* info) {
  std::lock_guard guard(mu_);
  // One read transaction so the numbers agree with each other.
  bool own = batch_depth_ == 0;
  DWORD err = own ? Exec("BEGIN") : ERROR_SUCCESS;
  if (err) return err;
  // The statements live inside the lambda, so they are reset before COMMIT ends the read
  // transaction.
  auto body = [&]() -> DWORD {
    Stmt k(Prepare("SELECT class, written FROM keys WHERE id = ?"));
    if (!k.ok()) return ERROR_REGISTRY_IO_FAILED;
    k.Int(1, key);
    int rc = k.Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return SqlError(rc);
    info->key_class = k.ColWide(0);
    info->last_write = k.ColInt(1);
    Stmt s(Prepare(
        "SELECT count(*), ifnull(max(nlen),0), ifnull(max(length(class)),0) FROM keys WHERE parent = ?"));
    if (!s.ok()) return ERROR_REGISTRY_IO_FAILED;
    s.Int(1, key);
    if ((rc = s.Step()) != SQLITE_ROW) return SqlError(rc);
    info->sub_keys = static_cast<DWORD>(s.ColInt(0));
    info->max_sub_key_len = static_cast<DWORD>(s.ColInt(1));
    // length() of a blob counts bytes, and a code unit takes two: 12 bytes are 6 units. Name
    // lengths come from nlen, which already counts units; value data is reported in bytes.
    info->max_class_len = static_cast<DWORD>(s.ColInt(2) / 2);
    Stmt v(Prepare(
        "SELECT count(*), ifnull(max(nlen),0), ifnull(max(length(data)),0) FROM vals WHERE key = ?"));
    if (!v.ok()) return ERROR_REGISTRY_IO_FAILED;
    v.Int(1, key);
    if ((rc = v.Step()) != SQLITE_ROW) return SqlError(rc);
    info->values = static_cast<DWORD>(v.ColInt(0));
    info->max_value_name_len = static_cast<DWORD>(v.ColInt(1));
    info->max_value_len = static_cast<DWORD>(v.ColInt(2));
    return ERROR_SUCCESS;
  };
  err = body();
  if (own) Exec("COMMIT");
  return err;
}

// Values come in order of creation. A key that does not exist gives an empty list and
// ERROR_SUCCESS, so callers that care ask Exists() first, as ClearKey() does for subkey names.
DWORD RegistryStore::AllValues(RegKeyId key, std::vector<RegValueRecord>* out) {
  std::lock_guard guard(mu_);
  Stmt q(Prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY id"));
  if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
  q.Int(1, key);
  out->clear();
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    out->push_back({q.ColWide(0), static_cast<DWORD>(q.ColInt(1)), q.ColBlob(2)});
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

DWORD RegistryStore::AllSubKeyNames(RegKeyId key, std::vector<std::u16string>* out) {
  std::lock_guard guard(mu_);
  Stmt q(Prepare("SELECT name FROM keys WHERE parent = ? ORDER BY lname"));
  if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
  q.Int(1, key);
  out->clear();
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out->push_back(q.ColWide(0));
  return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

// A hive, whose parent is NULL, cannot be deleted, nor can a key with subkeys unless `recursive`
// is set; both give ERROR_ACCESS_DENIED. Values go with their key through the foreign key's
// cascade.
DWORD RegistryStore::DeleteKey(RegKeyId id, const std::u16string& path, bool recursive) {
  return Write([&]() -> DWORD {
    Stmt k(Prepare("SELECT parent FROM keys WHERE id = ?"));
    if (!k.ok()) return ERROR_REGISTRY_IO_FAILED;
    k.Int(1, id);
    int rc = k.Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return SqlError(rc);
    if (k.ColNull(0)) return ERROR_ACCESS_DENIED;
    RegKeyId parent = k.ColInt(0);
    k.Reset();
    if (!recursive) {
      Stmt c(Prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1"));
      if (!c.ok()) return ERROR_REGISTRY_IO_FAILED;
      c.Int(1, id);
      rc = c.Step();
      if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
      if (rc != SQLITE_DONE) return SqlError(rc);
    }
    // Deepest keys first: each deletion then has no subkeys left to cascade
    // to, so the depth of the tree never meets the database's limit on
    // nested cascades. The walk is bounded, which also ends it on a damaged
    // store whose keys form a loop.
    std::vector<RegKeyId> tree;
    if (recursive) {
      // Collects the ids with their distance from the key: for 7 with child 8 and grandchild 9 the
      // order is 9, 8, 7. The list is complete before the first deletion, so the query does not
      // read a table that is being changed.
      Stmt sub(Prepare(
          "WITH RECURSIVE sub(id, depth) AS (SELECT ?, 0 UNION ALL SELECT k.id, sub.depth + 1 "
          "FROM keys k JOIN sub ON k.parent = sub.id WHERE sub.depth < ?) "
          "SELECT id FROM sub ORDER BY depth DESC"));
      if (!sub.ok()) return ERROR_REGISTRY_IO_FAILED;
      sub.Int(1, id).Int(2, kMaxDeleteDepth);
      while ((rc = sub.Step()) == SQLITE_ROW) tree.push_back(sub.ColInt(0));
      if (rc != SQLITE_DONE) return SqlError(rc);
    } else {
      tree.push_back(id);
    }
    Stmt del(Prepare("DELETE FROM keys WHERE id = ?"));
    if (!del.ok()) return ERROR_REGISTRY_IO_FAILED;
    for (RegKeyId doomed : tree) {
      del.Int(1, doomed);
      rc = del.Step();
      del.Reset();
      if (rc != SQLITE_DONE) return SqlError(rc);
    }
    DWORD e = Touch(parent, RegistryNow());
    // Only the top key is recorded as deleted, not its descendants; the parent is recorded as
    // having a changed list of names.
    if (!e) e = Journal(path, kRegChangeDeleted);
    if (!e) e = Journal(ParentPath(path), kRegChangeName);
    return e;
  });
}

// Empties a key but keeps its row, so its id stays valid for those who hold it.
DWORD RegistryStore::ClearKey(RegKeyId id, const std::u16string& path) {
  return Write([&]() -> DWORD {
    if (!Exists(id)) return ERROR_KEY_DELETED;
    std::vector<std::u16string> children;
    // The names must be read before the rows are deleted, since each child gets its own journal
    // entry below.
    DWORD e = AllSubKeyNames(id, &children);
    if (e) return e;
    Stmt dv(Prepare("DELETE FROM vals WHERE key = ?"));
    if (!dv.ok()) return ERROR_REGISTRY_IO_FAILED;
    dv.Int(1, id);
    int rc = dv.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    // Read at once, because the next DELETE overwrites the count.
    bool had_values = sqlite3_changes(db_) > 0;
    Stmt dk(Prepare("DELETE FROM keys WHERE parent = ?"));
    if (!dk.ok()) return ERROR_REGISTRY_IO_FAILED;
    dk.Int(1, id);
    rc = dk.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    // Clearing an empty key is no change: its time stays and no watcher is woken.
    if (children.empty() && !had_values) return ERROR_SUCCESS;
    e = Touch(id, RegistryNow());
    for (const auto& child : children) {
      if (!e) e = Journal(path + u'\\' + FoldRegistryName(child), kRegChangeDeleted);
    }
    if (!e && !children.empty()) e = Journal(path, kRegChangeName);
    if (!e && had_values) e = Journal(path, kRegChangeLastSet);
    return e;
  });
}

DWORD RegistryStore::Flush() {
  std::lock_guard guard(mu_);
  if (batch_depth_ > 0) return ERROR_SUCCESS;  // the batch's commit comes later
  // With synchronous=NORMAL a commit in WAL mode is not synced by itself; a checkpoint syncs the
  // log before it copies pages to the database. PASSIVE does not wait for readers or writers, and
  // a busy result is accepted as success.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return (rc & 0xFF) == SQLITE_BUSY ? ERROR_SUCCESS : SqlError(rc);
}

DWORD RegistryStore::LastChange(int64_t* seq) {
  std::lock_guard guard(mu_);
  // An empty journal gives 0, and ChangesSince(0) then returns whatever is recorded later.
  Stmt q(Prepare("SELECT ifnull(max(seq), 0) FROM changes"));
  if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
  int rc = q.Step();
  if (rc != SQLITE_ROW) return SqlError(rc);
  *seq = q.ColInt(0);
  return ERROR_SUCCESS;
}

DWORD RegistryStore::ChangesSince(int64_t seq, std::vector<RegChange>* out, bool* gap) {
  std::lock_guard guard(mu_);
  out->clear();
  *gap = false;
  Stmt q(Prepare("SELECT seq, path, kind FROM changes WHERE seq > ? ORDER BY seq"));
  if (!q.ok()) return ERROR_REGISTRY_IO_FAILED;
  q.Int(1, seq);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    out->push_back({q.ColInt(0), q.ColWide(1), static_cast<DWORD>(q.ColInt(2))});
  }
  if (rc != SQLITE_DONE) return SqlError(rc);
  // Sequence numbers are consecutive, so a jump means that entries after `seq` were pruned: asked
  // for changes since 100 with 201 as the oldest left, the caller has missed 101 to 200. The
  // newest entry is never pruned, so an empty result means no change.
  if (!out->empty() && out->front().seq > seq + 1) *gap = true;
  return ERROR_SUCCESS;
}

}  // namespace zyl::platform
