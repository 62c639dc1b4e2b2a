// Local servers: registration files for the classes this process offers,
// and the activator that finds or starts the server of a class.
#include <fcntl.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/classes_root.h"
#include "platform/com/object_interfaces.h"
#include "platform/instance/instance.h"
#include "platform/remoting/exporter.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/server_lifetime.h"
#include "platform/service/service_control.h"

extern char** environ;

namespace zyl::platform::remoting {
namespace {

// Empty when the runtime directory cannot be had (its instance is gone):
// nothing is then read or written anywhere else.
std::string RegistrationPath(REFCLSID clsid) {
  const std::string run = RuntimeDir();
  return run.empty() ? run : run + "/com/class-" + FormatGuidA(clsid);
}

struct Published {
  std::mutex mu;
  // Registration files this process wrote, with the endpoint each names.
  std::map<std::string, std::string> files;
};
Published& P() {
  static Published* p = new Published;
  return *p;
}

// Writes the registration files of the classes offered now and removes
// those of classes no longer offered.
void Publish() {
  std::vector<CLSID> offered = LocalClassesOffered();
  std::string endpoint;
  if (!offered.empty() && FAILED(EnsureListening(&endpoint))) {
    std::fprintf(stderr, "remoting: no exporter socket for the local classes\n");
    // Unreachable, a server that activation started still ends: no client
    // can come, or its instance is gone.
    WatchActivatedServer();
    return;
  }
  std::lock_guard<std::mutex> lock(P().mu);
  std::map<std::string, std::string> wanted;
  for (const CLSID& clsid : offered) {
    std::string path = RegistrationPath(clsid);
    if (path.empty()) continue;
    wanted[path] = endpoint;
    std::string temp = path + ".tmp" + std::to_string(getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) continue;
    bool ok = ::write(fd, endpoint.data(), endpoint.size()) == static_cast<ssize_t>(endpoint.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      continue;
    }
  }
  // An ending process keeps naming its classes until it has gone: who asks
  // meanwhile is told it is ending, and waits for it to go before starting
  // the next server (which the single-instance rule of the ending one would
  // refuse). A file that names a process that has gone is stale.
  const bool ending = LocalClassesStopping();
  for (const auto& [file, ours] : P().files) {
    if (wanted.count(file)) continue;
    if (ending) {
      wanted[file] = ours;
      continue;
    }
    // Only when it still names us: a newer server may have taken the class
    // (also when this process offers nothing any more and has no endpoint
    // to compare with now).
    std::ifstream in(file);
    std::string named((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (named == ours) ::unlink(file.c_str());
  }
  P().files = std::move(wanted);
  if (!offered.empty()) WatchActivatedServer();
}

// One registration file as it was read: its file (device, inode, size,
// modification and change times) and the endpoint it named. A server
// writes a new file and renames it into place, so a file that is still the
// same names the same endpoint.
struct ReadFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  std::string endpoint;
  bool Same(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec &&
           st.st_ctim.tv_sec == changed.tv_sec && st.st_ctim.tv_nsec == changed.tv_nsec;
  }
};
struct ReadFiles {
  std::mutex mu;
  std::map<std::string, ReadFile> by_path;
};
ReadFiles& RF() {
  static ReadFiles* r = new ReadFiles;
  return *r;
}
constexpr size_t kReadFilesKept = 256;

bool ReadRegistration(REFCLSID clsid, std::string* endpoint) {
  // The file read before, while it is still the same file in a runtime
  // directory that is still a directory others cannot write (what
  // RuntimeDir below makes sure of, and makes when it is missing).
  const std::string root = InstanceRoot();
  const std::string fast_path = root + "/run/com/class-" + FormatGuidA(clsid);
  struct stat run, file;
  const bool seen = ::lstat((root + "/run").c_str(), &run) == 0 && S_ISDIR(run.st_mode) &&
                    (run.st_mode & S_IWOTH) == 0 && ::stat(fast_path.c_str(), &file) == 0;
  if (seen) {
    std::lock_guard<std::mutex> lock(RF().mu);
    auto it = RF().by_path.find(fast_path);
    if (it != RF().by_path.end() && it->second.Same(file)) {
      *endpoint = it->second.endpoint;
      return true;
    }
  }
  const std::string path = RegistrationPath(clsid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char text[201];
  ssize_t n = ::fstat(fd, &st) == 0 ? ::read(fd, text, sizeof text) : -1;
  ::close(fd);
  // Written in one piece, at most 200 bytes (a longer one is not ours).
  if (n <= 0 || n > 200 || st.st_size != n) return false;
  *endpoint = std::string(text, static_cast<size_t>(n));
  if (path == fast_path) {
    std::lock_guard<std::mutex> lock(RF().mu);
    if (RF().by_path.size() >= kReadFilesKept) RF().by_path.clear();
    RF().by_path[path] = ReadFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, *endpoint};
  }
  return true;
}

// Splits a command line into arguments: blanks separate, double quotes
// group, a backslash before a quote takes it literally.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, have = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (ch == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      current.push_back('"');
      have = true;
      ++i;
    } else if (ch == '"') {
      quoted = !quoted;
      have = true;
    } else if ((ch == ' ' || ch == '\t') && !quoted) {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else {
      current.push_back(ch);
      have = true;
    }
  }
  if (have) args.push_back(current);
  return args;
}

bool ReadLocalServer(REFCLSID clsid, std::string* command) {
  std::u16string text;
  return GetClassesString(u"CLSID\\" + FormatGuid(clsid) + u"\\LocalServer32", nullptr, &text) &&
         Utf16ToUtf8(text, command) && !command->empty();
}

// Starts the program; `ended` turns true when it exits.
bool StartServer(const std::string& command, std::shared_ptr<std::atomic<bool>> ended) {
  std::vector<std::string> args = SplitCommandLine(command);
  if (args.empty()) return false;
  args.push_back("-Embedding");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A server has no console of its client: no standard input or output
  // (its trace lines still go to the inherited standard error).
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);  // nothing else of the client
  pid_t pid;
  int failed = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (failed != 0) return false;
  std::thread([pid, ended] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended->store(true);
  }).detach();
  return true;
}

HRESULT TryRegistered(REFCLSID clsid, REFIID iid, void** out, bool class_object, bool* stale,
                      std::string* named = nullptr) {
  std::string endpoint;
  *stale = false;
  if (!ReadRegistration(clsid, &endpoint)) return REGDB_E_CLASSNOTREG;
  if (named) *named = endpoint;
  HRESULT hr = CreateRemote(endpoint, clsid, iid, out, class_object);
  // The server is gone: no connection could be made, or the one this
  // process still held (its end not yet noticed) broke during the request.
  // Its file stays until a new server replaces it.
  if (hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || hr == RPC_E_DISCONNECTED)
    *stale = true;
  return hr;
}

// Whether a failed request may be served by starting the server.
bool NeedsServer(HRESULT hr, bool stale) {
  return hr == REGDB_E_CLASSNOTREG || stale || hr == CLASS_E_CLASSNOTAVAILABLE || hr == CO_E_SERVER_STOPPING;
}

// The activation lock of one class for the instance: held while a client
// looks for the class's server and starts it, so that clients asking at
// the same moment start one server and all reach it. A file lock, which
// the kernel gives up when its holder dies.
class ActivationLock {
 public:
  explicit ActivationLock(REFCLSID clsid) {
    std::string dir = ComDir();
    if (dir.empty()) return;
    std::string path = dir + "/activate-" + FormatGuidA(clsid);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    // Every member of the group takes the lock (whatever the creator's umask).
    if (fd_ >= 0) ::fchmod(fd_, 0660);
  }
  ~ActivationLock() {
    if (fd_ >= 0) ::close(fd_);  // gives up the lock
  }
  ActivationLock(const ActivationLock&) = delete;
  ActivationLock& operator=(const ActivationLock&) = delete;

  // Waits for the lock until `deadline` (its holder waits at most as long
  // for its server); false when it did not come.
  bool Acquire(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  int fd_ = -1;
};

constexpr auto kServerStartBound = std::chrono::seconds(30);

// The registered server at `endpoint` refused because it is ending: waits,
// bounded, until it has gone (its exporter takes no connection any more),
// so that the next server is not refused by the instance it replaces.
// S_OK once gone; the ending server's answer when it did not go in time.
HRESULT AwaitServerGone(const std::string& endpoint, REFCLSID clsid, REFIID iid, bool class_object) {
  const auto deadline = std::chrono::steady_clock::now() + kServerStartBound;
  HRESULT hr = CO_E_SERVER_STOPPING;
  while (std::chrono::steady_clock::now() < deadline) {
    void* object = nullptr;
    hr = CreateRemote(endpoint, clsid, iid, &object, class_object);
    if (SUCCEEDED(hr)) static_cast<IUnknown*>(object)->Release();  // it serves again: ask anew
    if (SUCCEEDED(hr) || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || hr == RPC_E_DISCONNECTED)
      return S_OK;
    if (hr != CO_E_SERVER_STOPPING && hr != CLASS_E_CLASSNOTAVAILABLE) return hr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return hr;
}

// The service that serves the class: the "LocalService" value of the
// class's AppID, with its "ServiceParameters".
bool ReadLocalService(REFCLSID clsid, std::u16string* service, std::u16string* parameters) {
  std::u16string app_id;
  if (!GetClassesString(u"CLSID\\" + FormatGuid(clsid), u"AppID", &app_id) || app_id.empty())
    return false;
  const std::u16string key = u"AppID\\" + app_id;
  if (!GetClassesString(key, u"LocalService", service) || service->empty()) return false;
  if (!GetClassesString(key, u"ServiceParameters", parameters)) parameters->clear();
  return true;
}

struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  ~ServiceHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
};

// Starts the service of the instance (unless it runs) and waits, bounded,
// until its process has registered the class. The service's start
// arguments are its "ServiceParameters", split at blanks.
HRESULT ActivateService(REFCLSID clsid, REFIID iid, void** out, bool class_object,
                        const std::u16string& name, const std::u16string& parameters) {
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.handle == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  ServiceHandle service{
      OpenServiceW(manager.handle, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS)};
  if (service.handle == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  std::vector<std::u16string> args;
  std::u16string current;
  for (char16_t ch : parameters + u" ") {
    if (ch == u' ' || ch == u'\t') {
      if (!current.empty()) args.push_back(current);
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  std::vector<LPCWSTR> arg_pointers;
  for (const auto& a : args) arg_pointers.push_back(a.c_str());
  if (!StartServiceW(service.handle, static_cast<DWORD>(arg_pointers.size()),
                     arg_pointers.empty() ? nullptr : arg_pointers.data()) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return HRESULT_FROM_WIN32(GetLastError());
  bool stale = false;
  HRESULT hr = CO_E_SERVER_EXEC_FAILURE;
  auto deadline = std::chrono::steady_clock::now() + kServerStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    hr = TryRegistered(clsid, iid, out, class_object, &stale);
    if (SUCCEEDED(hr) || !NeedsServer(hr, stale)) return hr;
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service.handle, &status) &&
        status.dwCurrentState == SERVICE_STOPPED) {
      // It ended (or refused the start) without offering the class.
      hr = TryRegistered(clsid, iid, out, class_object, &stale);
      return SUCCEEDED(hr) ? hr : CO_E_SERVER_EXEC_FAILURE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return CO_E_SERVER_EXEC_FAILURE;
}

HRESULT Activate(REFCLSID clsid, REFIID iid, void** out, bool class_object) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool stale = false;
  HRESULT hr = TryRegistered(clsid, iid, out, class_object, &stale);
  if (!NeedsServer(hr, stale)) return hr;
  // One client at a time looks again and starts the server; those that
  // waited find it registered.
  ActivationLock lock(clsid);
  // Its holder waits at most for an ending server to go and for the new one.
  if (!lock.Acquire(std::chrono::steady_clock::now() + 2 * kServerStartBound + std::chrono::seconds(5)))
    return CO_E_SERVER_EXEC_FAILURE;
  std::string endpoint;
  hr = TryRegistered(clsid, iid, out, class_object, &stale, &endpoint);
  if (hr == CO_E_SERVER_STOPPING) {
    HRESULT gone = AwaitServerGone(endpoint, clsid, iid, class_object);
    if (FAILED(gone)) return gone;
    hr = TryRegistered(clsid, iid, out, class_object, &stale);
  }
  if (!NeedsServer(hr, stale)) return hr;
  std::string command;
  if (!ReadLocalServer(clsid, &command)) {
    std::u16string service, parameters;
    if (ReadLocalService(clsid, &service, &parameters))
      return ActivateService(clsid, iid, out, class_object, service, parameters);
    return REGDB_E_CLASSNOTREG;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  if (!StartServer(command, ended)) return CO_E_SERVER_EXEC_FAILURE;
  auto deadline = std::chrono::steady_clock::now() + kServerStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    hr = TryRegistered(clsid, iid, out, class_object, &stale);
    if (SUCCEEDED(hr)) return hr;
    if (!NeedsServer(hr, stale)) return hr;
    if (ended->load()) {  // one more look: it may have registered and ended
      hr = TryRegistered(clsid, iid, out, class_object, &stale);
      return SUCCEEDED(hr) ? hr : CO_E_SERVER_EXEC_FAILURE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return CO_E_SERVER_EXEC_FAILURE;
}

const bool g_installed = [] {
  EnableRemoting();
  return true;
}();

}  // namespace
}  // namespace zyl::platform::remoting

void zyl::platform::EnableRemoting() {
  SetLocalServerActivator(&zyl::platform::remoting::Activate);
  SetLocalClassListener(&zyl::platform::remoting::Publish);
  zyl::platform::remoting::InstallMarshalHooks();
}
