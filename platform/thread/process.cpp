/*
 * Implements the Windows process calls on top of posix_spawn and pidfds. Handles to one process
 * share an entry that holds its pidfd, its end state and its exit code. A single watcher thread
 * sleeps in epoll on the pidfds, collects the exit code when a process ends and wakes the waiters.
 * StartProcess checks and converts its input, spawns the child, hands it to the watcher and only
 * then creates the handles. Two kinds of lock are used, the watcher's for its maps and one per
 * entry for the exit data, and they are not held together.
 */
#include "platform/thread/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/utf.h"
#include "platform/base/waitable.h"
#include "platform/files/path_map.h"
#include "platform/thread/command_line.h"

extern char** environ;

namespace zyl::platform {
namespace {

// Returns -1 with errno set on failure, as the callers expect.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// One live (or recently ended) process. Shared by every handle to it and, while
// the process runs, by the watcher.
struct ProcessEntry {
  // The entry owns its pidfd, so the descriptor stays valid as long as anyone holds a reference to
  // the entry.
  ~ProcessEntry() {
    if (pidfd >= 0) close(pidfd);
  }
  pid_t pid = 0;
  int pidfd = -1;
  bool started_here = false;  // our CreateProcess child: the watcher reaps it
  // The word that waiters sleep on; CollectEnd bumps it after setting the ended flag.
  std::atomic<uint32_t> word{0};
  // Goes from false to true once. After that the exit code no longer changes, since both
  // CollectEnd and TerminateProcess check this flag under the lock.
  std::atomic<bool> ended{false};

  std::mutex lock;  // guards the fields below
  bool code_known = false;
  DWORD exit_code = 0;
  // Set by the first successful TerminateProcess call; it lets CollectEnd report the caller's code
  // in place of the kill signal.
  bool terminated_here = false;
  DWORD terminate_code = 0;
};

// Collects the end of the process once: exit code (reaping children started
// here), signals the waiters. Idempotent.
void CollectEnd(ProcessEntry* entry) {
  std::lock_guard guard(entry->lock);
  // The watcher and GetExitCodeProcess may both get here for one process. The second sees the flag
  // and returns, so a child is reaped only once.
  if (entry->ended.load()) return;
  siginfo_t info{};
  int options = WEXITED | WNOHANG;
  // A process that was not started here is only looked at, not reaped, so that its status remains
  // for whoever waits for it.
  if (!entry->started_here) options |= WNOWAIT;
  // For a process that is not our child this call fails, and the code then stays unknown unless
  // TerminateProcess supplied one.
  int rc = static_cast<int>(syscall(SYS_waitid, P_PIDFD, entry->pidfd, &info, options, nullptr));
  // With WNOHANG a return of 0 alone is not enough: si_pid stays 0 when nothing has ended yet.
  if (rc == 0 && info.si_pid != 0) {
    // Killed by a signal: TerminateProcess's code, else 128 + the signal.
    entry->exit_code = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                       : entry->terminated_here   ? entry->terminate_code
                                                  : 128u + static_cast<DWORD>(info.si_status);
    entry->code_known = true;
  } else if (rc == 0 && info.si_pid == 0 && entry->started_here) {
    return;  // not ended yet after all
  } else if (entry->terminated_here) {
    entry->exit_code = entry->terminate_code;
    entry->code_known = true;
  }
  // The flag is set after the code and before the wake-up, so a woken waiter finds the process
  // signalled. The release pairs with the acquire in IsSignalled.
  entry->ended.store(true, std::memory_order_release);
  BumpAndWake(&entry->word, false);
}

// A pidfd becomes readable when its process ends; the zero time-out asks without waiting.
bool PidfdReadable(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* watcher = new Watcher;  // never destroyed: its thread runs to process exit
    return *watcher;
  }

  // The entry of a live process `pid`, shared with earlier handles.
  std::shared_ptr<ProcessEntry> Open(pid_t pid) {
    std::lock_guard guard(lock_);
    auto it = by_pid_.find(pid);
    if (it != by_pid_.end()) {
      // The map holds weak references, so this gives null once the entry is gone.
      auto entry = it->second.lock();
      // An ended process is never matched, even if its end is not collected yet: the system may
      // have given its pid to a new process.
      if (entry && !entry->ended.load() && !PidfdReadable(entry->pidfd)) return entry;
    }
    int fd = PidfdOpen(pid);
    if (fd < 0) {
      // No such process is reported as an invalid parameter, as OpenProcess does on Windows.
      SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
      return nullptr;
    }
    auto entry = std::make_shared<ProcessEntry>();
    entry->pid = pid;
    entry->pidfd = fd;
    // On failure the only reference to the entry goes away here, which closes the pidfd.
    if (!AddLocked(entry)) return nullptr;
    return entry;
  }

  // Adopts a child just started here (its pidfd given).
  std::shared_ptr<ProcessEntry> AddChild(pid_t pid, int pidfd) {
    auto entry = std::make_shared<ProcessEntry>();
    entry->pid = pid;
    entry->pidfd = pidfd;
    entry->started_here = true;
    std::lock_guard guard(lock_);
    if (!AddLocked(entry)) return nullptr;
    return entry;
  }

 private:
  Watcher() {
    // Set before the thread starts, so Run can read it without the lock. If creation fails, the
    // thread ends at its first wait and AddLocked refuses each entry.
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    std::thread([this] { Run(); }).detach();
  }

  // The caller must hold lock_. An event arriving before the maps are filled does no harm, because
  // Run needs the same lock to look the entry up.
  bool AddLocked(const std::shared_ptr<ProcessEntry>& entry) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = entry->pidfd;
    if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, entry->pidfd, &ev) != 0) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return false;
    }
    // A strong reference: it keeps the entry alive until the process ends, so a child is reaped
    // even when its handles were closed long before.
    by_fd_[entry->pidfd] = entry;
    // Replaces an older entry for the same pid, which Open has found to be ended.
    by_pid_[entry->pid] = entry;
    return true;
  }

  void Run() {
    epoll_event events[32];
    for (;;) {
      // No bound: this thread lives as long as the process and only sleeps
      // here between process ends.
      int n = epoll_wait(epoll_, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<ProcessEntry> entry;
        {
          std::lock_guard guard(lock_);
          auto it = by_fd_.find(events[i].data.fd);
          if (it == by_fd_.end()) continue;
          // Copying the pointer keeps the entry alive after lock_ is released, so CollectEnd can
          // run without blocking Open and AddChild.
          entry = it->second;
        }
        CollectEnd(entry.get());
        // Not ended after all: the entry stays registered, and epoll reports it again while the
        // pidfd is readable.
        if (!entry->ended.load()) continue;
        std::lock_guard guard(lock_);
        // The local reference still holds the pidfd open here, so its number cannot yet belong to
        // another entry.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->pidfd, nullptr);
        by_fd_.erase(entry->pidfd);
        auto it = by_pid_.find(entry->pid);
        // Open may have stored a newer process under this pid meanwhile; that mapping must stay.
        if (it != by_pid_.end() && it->second.lock() == entry) by_pid_.erase(it);
      }
    }
  }

  std::mutex lock_;
  int epoll_ = -1;
  std::unordered_map<int, std::shared_ptr<ProcessEntry>> by_fd_;
  std::unordered_map<pid_t, std::weak_ptr<ProcessEntry>> by_pid_;
};

// What one handle refers to: the shared entry plus the access rights of that handle alone. Two
// handles to a process can therefore allow different calls, yet become signalled together.
class ProcessObject : public Waitable {
 public:
  ProcessObject(std::shared_ptr<ProcessEntry> entry, DWORD access)
      : entry_(std::move(entry)), access_(access) {}
  ObjectType type() const override { return ObjectType::kProcess; }
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    *shared = false;
    return &entry_->word;
  }
  // Acquiring changes nothing, so an ended process stays signalled for any number of waits.
  DWORD TryAcquire() override { return IsSignalled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  bool IsSignalled() override { return entry_->ended.load(std::memory_order_acquire); }

  ProcessEntry* entry() const { return entry_.get(); }
  DWORD access() const { return access_; }

 private:
  std::shared_ptr<ProcessEntry> entry_;
  DWORD access_;
};

// Placeholder for the main thread of a started process: signalled with it.
class MainThreadObject final : public ProcessObject {
 public:
  // Carries no access rights, because the process calls do not accept it anyway.
  explicit MainThreadObject(std::shared_ptr<ProcessEntry> entry) : ProcessObject(std::move(entry), 0) {}
  ObjectType type() const override { return ObjectType::kThread; }
};

std::shared_ptr<ProcessObject> LookupProcess(HANDLE handle) {
  auto object = LookupHandleAs<ProcessObject>(handle);
  // MainThreadObject derives from ProcessObject and passes the lookup above, so the type has to be
  // checked to keep thread handles out of the process calls.
  if (object && object->type() != ObjectType::kProcess) {
    SetInvalidHandleError();
    return nullptr;
  }
  return object;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // The regular-file check matters because directories usually have the execute bit too.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Ignores case for ASCII letters, so "Tool.EXE" matches.
bool EndsWithExe(const std::string& s) {
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

// A candidate, or the candidate without ".exe".
bool TryProgram(const std::string& candidate, std::string* out) {
  if (IsExecutableFile(candidate)) {
    *out = candidate;
    return true;
  }
  if (EndsWithExe(candidate)) {
    // With "bin/app.exe" missing, "bin/app" is tried; an existing file with the exact name wins.
    std::string bare = candidate.substr(0, candidate.size() - 4);
    if (IsExecutableFile(bare)) {
      *out = bare;
      return true;
    }
  }
  return false;
}

// A name with a slash is tried only as it stands. Any other is looked for beside the running
// executable first and then in the PATH directories, in their order.
bool FindProgram(const std::string& mapped, std::string* out) {
  if (mapped.find('/') != std::string::npos) return TryProgram(mapped, out);
  std::vector<std::string> dirs;
  std::string exe = ExecutablePath();
  if (!exe.empty()) dirs.push_back(exe.substr(0, exe.rfind('/')));
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    size_t start = 0;
    for (;;) {
      size_t colon = all.find(':', start);
      std::string dir = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // An empty element stands for the current directory: "/usr/bin::/bin" gives "/usr/bin", "."
      // and "/bin".
      dirs.push_back(dir.empty() ? "." : dir);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const auto& dir : dirs)
    if (TryProgram(dir + "/" + mapped, out)) return true;
  return false;
}

// The block is a run of null-terminated strings closed by an empty one. Only the UTF-16 form can
// fail, on text that does not convert; narrow strings are taken over byte for byte.
bool ParseEnvironment(const void* block, bool unicode, std::vector<std::string>* out) {
  if (unicode) {
    for (auto* p = static_cast<const char16_t*>(block); *p;) {
      std::u16string_view var(p);
      std::string utf8;
      if (!Utf16ToUtf8(var, &utf8)) return false;
      out->push_back(std::move(utf8));
      // The extra 1 steps over the terminator, onto the next string or the closing null.
      p += var.size() + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p;) {
      std::string var(p);
      p += var.size() + 1;
      out->push_back(std::move(var));
    }
  }
  return true;
}

// Common path of both CreateProcess forms. Arguments, program, environment and directory are all
// checked before the spawn, so a refusal up to there leaves no child to clean up.
BOOL StartProcess(std::u16string_view application, const char16_t* command_line, DWORD flags,
                  LPVOID environment, const char16_t* current_directory, LPPROCESS_INFORMATION info) {
  // Refused rather than ignored, since a caller asking for a suspended child relies on its not
  // running yet.
  if (flags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!info || (application.empty() && (!command_line || !*command_line))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::u16string> args =
      command_line ? SplitCommandLine(command_line) : std::vector<std::u16string>{};
  // The index is valid: without an application the command line is known to be non-empty, and
  // splitting such a line gives at least one element.
  std::u16string program = !application.empty() ? std::u16string(application) : args.at(0);
  // Without a command line the child still gets its program name as argument 0.
  if (args.empty()) args.push_back(program);

  std::string mapped, path;
  if (!MapPath(program, &mapped)) return FALSE;
  if (!FindProgram(mapped, &path)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::vector<std::string> argv_strings;
  for (const auto& a : args) {
    std::string utf8;
    if (!Utf16ToUtf8(a, &utf8)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return FALSE;
    }
    argv_strings.push_back(std::move(utf8));
  }
  std::vector<std::string> env_strings;
  // A null environment skips this, and the child then inherits ours.
  if (environment && !ParseEnvironment(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0, &env_strings)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return FALSE;
  }
  std::string directory;
  if (current_directory && *current_directory) {
    if (!MapPath(current_directory, &directory)) return FALSE;
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
  }

  std::vector<char*> argv, envp;
  // These pointers lead into argv_strings, and those below into env_strings; neither vector may
  // change until the spawn is done.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The child gets the standard handles and nothing else of this process:
  // no descriptor of ours (or of whoever started us) outlives the exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, defaults;
  // The child starts with no signal blocked. SIGPIPE and SIGCHLD go back to their defaults because
  // an ignored signal would otherwise stay ignored across the exec.
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (flags & CREATE_NEW_PROCESS_GROUP) {
    spawn_flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group named by the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, spawn_flags);
  pid_t pid = 0;
  // Returns the error number itself and does not report through errno, hence the use of rc below.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                       environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : ErrorFromErrno(rc));
    return FALSE;
  }
  // The child cannot be reaped by anyone before we open its pidfd (we have
  // not waited), so the pid still names it.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Saved before the clean-up calls, which may overwrite errno. The watcher does not know this
    // child yet, so it is killed and reaped here.
    DWORD error = ErrorFromErrno(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastError(error);
    return FALSE;
  }
  auto entry = Watcher::Get().AddChild(pid, pidfd);
  if (!entry) {
    DWORD error = GetLastError();
    kill(pid, SIGKILL);
    // AddChild failed, so the watcher will not reap the child and it must be waited for here.
    waitpid(pid, nullptr, 0);
    SetLastError(error);
    return FALSE;  // the entry, gone with AddChild's failure, closed the pidfd
  }
  HANDLE process = InsertHandle(std::make_shared<ProcessObject>(entry, PROCESS_ALL_ACCESS));
  // Tried only if the first handle was made, so a null thread handle covers both failures.
  HANDLE thread = process ? InsertHandle(std::make_shared<MainThreadObject>(entry)) : nullptr;
  if (!thread) {
    // No handle to give out: stop the child again (the watcher reaps it).
    DWORD error = GetLastError();
    if (process) RemoveHandle(process);
    // The local entry still keeps the pidfd open, even if the watcher has already finished with
    // the child.
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    SetLastError(error);
    return FALSE;
  }
  info->hProcess = process;
  info->hThread = thread;
  info->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the main thread's id equals the process id.
  info->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace
}  // namespace zyl::platform

using namespace zyl::platform;

HANDLE OpenProcess(DWORD desired_access, BOOL /*inherit_handle*/, DWORD process_id) {
  // Rejects ids that would turn zero or negative as a pid_t.
  if (process_id == 0 || process_id > static_cast<DWORD>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto entry = Watcher::Get().Open(static_cast<pid_t>(process_id));
  if (!entry) return nullptr;
  // The requested access is only recorded here; the calls that use the handle check it.
  return InsertHandle(std::make_shared<ProcessObject>(std::move(entry), desired_access));
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller is running, so its own process is always still active.
  if (process == GetCurrentProcess()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto object = LookupProcess(process);
  if (!object) return FALSE;
  // Either of the two rights is enough.
  if (!(object->access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ProcessEntry* entry = object->entry();
  // The watcher may not have seen the end yet: look for it here too.
  if (!entry->ended.load() && PidfdReadable(entry->pidfd)) CollectEnd(entry);
  if (!entry->ended.load()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  std::lock_guard guard(entry->lock);
  // The process has ended but its status could not be read, as with one that is not our child and
  // was not terminated through this code.
  if (!entry->code_known) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *exit_code = entry->exit_code;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  // Ends at once, without running exit handlers or static destructors.
  if (process == GetCurrentProcess()) _exit(static_cast<int>(exit_code));
  auto object = LookupProcess(process);
  if (!object) return FALSE;
  if (!(object->access() & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ProcessEntry* entry = object->entry();
  {
    // Held across the signal and the recording of the code. Otherwise CollectEnd could run in
    // between and store 137 instead of the caller's code.
    std::lock_guard guard(entry->lock);
    if (entry->ended.load()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Signalling through the pidfd cannot hit another process that has since been given the same
    // pid.
    if (syscall(SYS_pidfd_send_signal, entry->pidfd, SIGKILL, nullptr, 0) != 0) {
      SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
      return FALSE;
    }
    // The first code stays: calls with 5 and then 6, made before the end is collected, give 5.
    if (!entry->terminated_here) {
      entry->terminated_here = true;
      entry->terminate_code = exit_code;
    }
  }
  // The process may still be ending at this point; a caller that needs it gone has to wait on the
  // handle.
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return GetCurrentProcessId();
  auto object = LookupProcess(process);
  // 0 means failure, which QueryFullProcessImageNameW relies on.
  return object ? static_cast<DWORD>(object->entry()->pid) : 0;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
  if (flags != 0 || !name || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD pid = GetProcessId(process);
  if (pid == 0) return FALSE;
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminator, so the length n is what bounds the text.
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(std::string_view(target, static_cast<size_t>(n)));
  // The size counts UTF-16 units, including the terminator on the way in and without it on the way
  // out: a 12-unit path needs 13 and reports 12. If it does not fit, neither the buffer nor the
  // size is changed.
  if (wide.size() + 1 > *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(wide.begin(), wide.end(), name);
  name[wide.size()] = 0;
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

// The unnamed parameters, which are the security attributes, handle inheritance and start-up
// information, have no effect.
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD creation_flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW, LPPROCESS_INFORMATION process_information) {
  return StartProcess(application_name ? std::u16string_view(application_name) : std::u16string_view(),
                      command_line, creation_flags, environment, current_directory, process_information);
}

BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD creation_flags, LPVOID environment,
                    LPCSTR current_directory, LPSTARTUPINFOA, LPPROCESS_INFORMATION process_information) {
  // Converted copies that live until StartProcess returns. The environment is passed on as it is,
  // since the creation flags say which form it has.
  std::u16string app, line, dir;
  if ((application_name && !Utf8ToUtf16(application_name, &app)) ||
      (command_line && !Utf8ToUtf16(command_line, &line)) ||
      (current_directory && !Utf8ToUtf16(current_directory, &dir))) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return FALSE;
  }
  // Null is passed on as null, so a missing command line or directory is treated as in the wide
  // form.
  return StartProcess(app, command_line ? line.c_str() : nullptr, creation_flags, environment,
                      current_directory ? dir.c_str() : nullptr, process_information);
}
