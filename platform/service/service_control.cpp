/*
 * Implements the Win32 service control calls on top of POSIX processes. Configuration lives in
 * registry values under one services key, run-time state in per-service status records, and a
 * handle carries just a kind, a name and its granted rights. Calls on an open handle copy it out
 * of a shared table, check the rights, read the configuration afresh, combine it with the
 * effective status and then act. Starting a service forks a detached process that waits on a pipe
 * until its status record is written; later controls reach it as signals. Internal helpers mostly
 * return error codes, which the API functions turn into the last error.
 */
#include "platform/service/service_control.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/files/path_map.h"
#include "platform/instance/instance.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_status_store.h"
#include "platform/thread/command_line.h"

// Source of the environment that StartServiceProcess filters and passes to a new service.
extern char** environ;

// The object behind the opaque handle. Its fields stay as NewHandle set them, so a copy taken
// under the mutex remains correct for the rest of a call.
struct SC_HANDLE__ {
  bool is_manager = false;
  // Specific rights only: the Map functions have already replaced the generic bits.
  DWORD access = 0;
  std::u16string name;  // services: the name as stored in the table
};

namespace zyl::platform {
namespace {

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
// The four generic rights take the top four bits. The Map functions strip them and add the
// specific rights they stand for, so CheckAccess can compare plain bits.
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kStandardRead = 0x00020000u;

// Guards both the set and the lifetime of the objects in it: LookUp copies and CloseServiceHandle
// deletes while holding it.
std::mutex g_handles_mutex;
std::unordered_set<SC_HANDLE> g_handles;

// The object belongs to the table from here on and lives until CloseServiceHandle removes it.
SC_HANDLE NewHandle(bool is_manager, DWORD access, std::u16string name) {
  auto* h = new SC_HANDLE__{is_manager, access, std::move(name)};
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  g_handles.insert(h);
  return h;
}

// The handle's copy, or false with ERROR_INVALID_HANDLE.
bool LookUp(SC_HANDLE h, bool want_manager, SC_HANDLE__* out) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  // The order matters: the set is searched by pointer value first, and h is dereferenced only once
  // it is known to be in the table. A manager handle passed where a service is wanted, or the
  // reverse, counts as invalid too.
  if (h == nullptr || g_handles.count(h) == 0 || h->is_manager != want_manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *out = *h;
  return true;
}

// Every bit in needed must be present; holding some of them is not enough.
bool CheckAccess(const SC_HANDLE__& h, DWORD needed) {
  if ((h.access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// Expands generic rights for a manager handle. Bits that are not generic pass through unchanged.
DWORD MapManagerAccess(DWORD access) {
  DWORD out = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (access & kGenericRead)
    out |= kStandardRead | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & kGenericWrite) out |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & kGenericExecute) out |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & kGenericAll) out |= SC_MANAGER_ALL_ACCESS;
  // Connect is granted whatever was asked, so even a request of 0 gives a handle that carries this
  // right.
  return out | SC_MANAGER_CONNECT;
}

// Same expansion for service handles, but with no implied right: a request of 0 yields a handle
// that fails the access checks here. DELETE is not generic, so it passes through as asked.
DWORD MapServiceAccess(DWORD access) {
  DWORD out = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (access & kGenericRead)
    out |= kStandardRead | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
           SERVICE_ENUMERATE_DEPENDENTS;
  if (access & kGenericWrite) out |= kStandardRead | SERVICE_CHANGE_CONFIG;
  if (access & kGenericExecute)
    out |= kStandardRead | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
           SERVICE_USER_DEFINED_CONTROL;
  if (access & kGenericAll) out |= SERVICE_ALL_ACCESS;
  return out;
}

// Does no checking of its own, so the name must have passed IsValidServiceName first, as it does
// in OpenServiceKey and CreateServiceW.
std::u16string KeyPath(std::u16string_view name) {
  std::u16string path(kServicesKey);
  path += u'\\';
  path += name;
  return path;
}

// Registry value readers; false when the value is missing or of another type.
bool ReadDword(HKEY key, const char16_t* value, DWORD* out) {
  // The size goes in as the buffer's capacity, and the type filter makes a value of another type
  // fail instead of being reinterpreted.
  DWORD size = sizeof(DWORD);
  return RegGetValueW(key, nullptr, value, RRF_RT_REG_DWORD, nullptr, out, &size) == ERROR_SUCCESS;
}

// Asks for the size, then for the data. The outputs are assigned only on success, so a caller's
// defaults survive a missing value.
bool ReadString(HKEY key, const char16_t* value, std::u16string* out, DWORD* type = nullptr) {
  DWORD value_type = 0, size = 0;
  if (RegQueryValueExW(key, value, nullptr, &value_type, nullptr, &size) != ERROR_SUCCESS)
    return false;
  if (value_type != REG_SZ && value_type != REG_EXPAND_SZ && value_type != REG_MULTI_SZ)
    return false;
  // Sizes are in bytes, the string in 16-bit units. "ab" stored with its terminator is 6 bytes:
  // the buffer gets 4 units, shrinks to 3 after the read, and is cut to 2 at the NUL below.
  std::u16string data(size / 2 + 1, u'\0');
  if (RegQueryValueExW(key, value, nullptr, &value_type, reinterpret_cast<BYTE*>(data.data()),
                       &size) != ERROR_SUCCESS)
    return false;
  data.resize(size / 2);
  // A multi-string keeps its inner NULs because SplitMultiString needs them as separators; other
  // strings end at the first one.
  if (value_type != REG_MULTI_SZ) {
    size_t nul = data.find(u'\0');
    if (nul != std::u16string::npos) data.resize(nul);
  }
  if (type != nullptr) *type = value_type;
  *out = std::move(data);
  return true;
}

// Cuts at NULs and stops at the first empty item, so A NUL B NUL NUL gives A and B. Data that ends
// without a NUL still yields its last item.
std::vector<std::u16string> SplitMultiString(const std::u16string& data) {
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find(u'\0', start);
    if (end == std::u16string::npos) end = data.size();
    if (end == start) break;
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A double-NUL-terminated list from its pointer (null = empty list).
std::vector<std::u16string> ReadMultiArgument(LPCWSTR list) {
  std::vector<std::u16string> out;
  if (list == nullptr) return out;
  // Each step skips an item and its NUL; landing on another NUL ends the list. The caller must
  // therefore supply both terminators, as there is no length to stop at.
  for (const WCHAR* p = list; *p != 0; p += WideLength(p) + 1) out.emplace_back(p);
  return out;
}

// Writes each item with its NUL and then one closing NUL. Items A and B take 5 units, or 10 bytes;
// no items give a lone NUL, which SplitMultiString reads back as an empty list.
bool WriteMulti(HKEY key, const char16_t* value, const std::vector<std::u16string>& items) {
  std::u16string data;
  for (const auto& i : items) {
    data += i;
    data += u'\0';
  }
  data += u'\0';
  return RegSetValueExW(key, value, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size() * 2)) == ERROR_SUCCESS;
}

LSTATUS WriteString(HKEY key, const char16_t* value, std::u16string_view text,
                    DWORD type = REG_SZ) {
  // The copy guarantees a terminator, which a string_view does not promise, and the byte count
  // includes it: "ab" is stored as 6 bytes.
  std::u16string data(text);
  return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * 2));
}

LSTATUS WriteDword(HKEY key, const char16_t* value, DWORD v) {
  return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Owns one registry key handle and closes it on scope exit. Copying is disabled so that two
// objects cannot close the same handle. Use an instance for a single open, since out() does not
// close a handle already held.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Opens a service's key; ERROR_SERVICE_DOES_NOT_EXIST when there is none or
// the key is no service.
DWORD OpenServiceKey(std::u16string_view name, REGSAM access, Key* key) {
  // The name is checked before it becomes part of a path.
  if (!IsValidServiceName(name)) return ERROR_INVALID_NAME;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, access, key->out());
  if (st == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
  DWORD type = 0;
  // The presence of "Type" is what makes a key a service. When it is absent the opened key stays
  // in the caller's Key and is closed there.
  if (!ReadDword(key->get(), u"Type", &type)) return ERROR_SERVICE_DOES_NOT_EXIST;
  return ERROR_SUCCESS;
}

// A snapshot of one service's configuration. The initial values stand in for anything the registry
// lacks.
struct ServiceInfo {
  std::u16string name;  // as stored
  std::u16string display_name;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::u16string image_path;
  // Decides whether StartServiceProcess expands environment references; replaced by the stored
  // type when ImagePath is read.
  DWORD image_path_type = REG_EXPAND_SZ;
  std::u16string group;
  std::vector<std::u16string> depend_on_service;
  std::vector<std::u16string> depend_on_group;
  std::u16string object_name;
  bool delete_flag = false;
};

// Fails only if the key cannot be opened as a service. Single missing values are tolerated and
// leave the field as it was, so pass a fresh ServiceInfo.
DWORD ReadServiceInfo(std::u16string_view name, ServiceInfo* info) {
  Key key;
  DWORD error = OpenServiceKey(name, KEY_READ, &key);
  if (error != ERROR_SUCCESS) return error;
  info->name = std::u16string(name);
  ReadDword(key.get(), u"Type", &info->type);
  ReadDword(key.get(), u"Start", &info->start);
  ReadDword(key.get(), u"ErrorControl", &info->error_control);
  ReadString(key.get(), u"ImagePath", &info->image_path, &info->image_path_type);
  // A service without a display name is shown under its own name, which also lets the uniqueness
  // checks compare both fields without a special case.
  if (!ReadString(key.get(), u"DisplayName", &info->display_name)) info->display_name = info->name;
  ReadString(key.get(), u"Group", &info->group);
  ReadString(key.get(), u"ObjectName", &info->object_name);
  std::u16string multi;
  if (ReadString(key.get(), u"DependOnService", &multi))
    info->depend_on_service = SplitMultiString(multi);
  if (ReadString(key.get(), u"DependOnGroup", &multi))
    info->depend_on_group = SplitMultiString(multi);
  DWORD flag = 0;
  // A missing flag and a stored 0 both mean that the service is not marked.
  info->delete_flag = ReadDword(key.get(), u"DeleteFlag", &flag) && flag != 0;
  return ERROR_SUCCESS;
}

// ReadServiceInfo for the API functions: false with the last error set.
bool ReadServiceInfoOrFail(std::u16string_view name, ServiceInfo* info) {
  DWORD error = ReadServiceInfo(name, info);
  if (error == ERROR_SUCCESS) return true;
  SetLastError(error);
  return false;
}

// Deletes the contents first because RegDeleteKeyW refuses a key that still has subkeys, then
// drops the status record. It reports no result; OpenServiceW reads the service again to learn the
// outcome.
void RemoveServiceNow(std::u16string_view name) {
  std::u16string path = KeyPath(name);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  RemoveServiceStatus(name);
}

// Names of every service key (keys that hold a "Type").
std::vector<std::u16string> ListServiceNames() {
  std::vector<std::u16string> names;
  Key root;
  // If the root key cannot be opened the result is an empty list, the same as having no services.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, root.out()) != ERROR_SUCCESS)
    return names;
  for (DWORD index = 0;; ++index) {
    WCHAR buffer[260];
    // Reset on every pass, because the call overwrites it with the length of the name just
    // returned, not counting the terminator.
    DWORD chars = 260;
    LSTATUS st =
        RegEnumKeyExW(root.get(), index, buffer, &chars, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) continue;
    std::u16string name(buffer, chars);
    Key key;
    // Opened only as a test: it filters out keys that hold no service.
    if (OpenServiceKey(name, KEY_READ, &key) == ERROR_SUCCESS) names.push_back(name);
  }
  return names;
}

// A service found dead while marked for deletion is removed now.
ServiceStatusRecord StatusOf(const ServiceInfo& info) {
  // The record is taken before any removal and is still returned afterwards, so the caller can
  // report the final status of a service that has just gone. The enumeration functions call
  // EffectiveServiceStatus directly instead, so listing removes nothing.
  ServiceStatusRecord record = EffectiveServiceStatus(info.name, info.type);
  if (info.delete_flag && !IsServiceActive(record)) RemoveServiceNow(info.name);
  return record;
}

// An empty result means there is no log directory; StartServiceProcess then sends the output to
// /dev/null.
std::string LogPathFor(std::u16string_view name) {
  const std::string dir = LogDir();
  if (dir.empty()) return {};
  return dir + "/" + ServiceFileStem(name) + ".log";
}

// A pid above 0 means the child exists and is waiting; otherwise error holds the reason.
struct SpawnResult {
  pid_t pid = -1;
  DWORD error = ERROR_SUCCESS;
};

// Starts `path` with `argv` and `envp` detached (own session, reparented
// away from this process). The child waits on `go` before exec so that the
// caller can record it first. envp's `pid_slot` receives the child's pid.
class DetachedSpawn {
 public:
  // Closes whichever pipe ends are still open. Ends closed earlier were set to -1, so none is
  // closed twice.
  ~DetachedSpawn() {
    for (int fd : {go_[0], go_[1], err_[0], err_[1]})
      if (fd >= 0) ::close(fd);
  }

  SpawnResult Start(const std::string& path, char* const argv[], char* const envp[], char* pid_slot,
                    int output_fd) {
    SpawnResult result;
    int pid_pipe[2];
    // Close-on-exec on the error pipe is what lets Release detect success: a working exec closes
    // the child's write end and the reader sees end of file. The first two pipes are members, so
    // the destructor handles them on the early returns.
    if (::pipe2(go_, O_CLOEXEC) != 0 || ::pipe2(err_, O_CLOEXEC) != 0 ||
        ::pipe2(pid_pipe, O_CLOEXEC) != 0) {
      result.error = ErrorFromErrno(errno);
      return result;
    }
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Forks twice. The middle process starts a new session, forks the real child and exits at
    // once, so the child is reparented and this process never has to reap it.
    pid_t middle = ::fork();
    if (middle < 0) {
      result.error = ErrorFromErrno(errno);
      ::close(pid_pipe[0]);
      ::close(pid_pipe[1]);
      if (null_in >= 0) ::close(null_in);
      return result;
    }
    if (middle == 0) {
      // Only async-signal-safe calls from here on.
      ::setsid();
      // As the child of the session leader, and not the leader itself, this process does not pick
      // up a controlling terminal by opening one.
      pid_t child = ::fork();
      if (child == 0) {
        // The pid is formatted by hand because the printf family is not async-signal-safe. Pid
        // 1234 yields the digits 4, 3, 2, 1, which are then copied in reverse. The write lands in
        // this process's own copy of the environment block, so the parent's text is unchanged.
        pid_t self = ::getpid();
        char digits[16];
        int n = 0;
        do {
          digits[n++] = static_cast<char>('0' + self % 10);
          self /= 10;
        } while (self > 0);
        for (int i = 0; i < n; ++i) pid_slot[i] = digits[n - 1 - i];
        pid_slot[n] = '\0';
        // A descriptor duplicated with dup2 does not inherit close-on-exec, which is how the
        // standard handles outlive the exec.
        if (null_in >= 0) ::dup2(null_in, 0);
        if (output_fd >= 0) {
          ::dup2(output_fd, 1);
          ::dup2(output_fd, 2);
        }
        // Nothing but the standard handles reaches the service: every other
        // descriptor closes at the exec (the go and error pipes serve until then).
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        // The signal mask and ignored signals survive an exec. Without this reset a service could
        // start with SIGTERM blocked or ignored and miss the stop request that ControlService
        // sends.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // SIGKILL and SIGSTOP are skipped because their handling cannot be changed.
        for (int sig = 1; sig < 65; ++sig) {
          if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        }
        char go = 0;
        ssize_t r;
        // Waits for the byte from Release, retrying if a signal interrupts the read.
        do {
          r = ::read(go_[0], &go, 1);
        } while (r < 0 && errno == EINTR);
        // Without the go byte the program is not run. The process leaves through _exit so that
        // exit handlers and buffered output copied from the parent do not run a second time.
        if (r != 1) ::_exit(127);
        ::execve(path.c_str(), argv, envp);
        // Reached only if execve failed. The error number is saved before another call can change
        // errno, then sent to Release.
        int e = errno;
        ssize_t ignored = ::write(err_[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
      }
      // One integer carries either outcome: a positive value is the child's pid, a negative one
      // the negated errno of the failed fork.
      std::int32_t value = child < 0 ? -errno : child;
      ssize_t ignored = ::write(pid_pipe[1], &value, sizeof value);
      (void)ignored;
      ::_exit(0);
    }
    ::close(pid_pipe[1]);
    if (null_in >= 0) ::close(null_in);
    std::int32_t value = 0;
    ssize_t r;
    // The parent closed its own write end above, so if the middle process dies before it can fork,
    // the read returns 0 instead of waiting.
    do {
      r = ::read(pid_pipe[0], &value, sizeof value);
    } while (r < 0 && errno == EINTR);
    ::close(pid_pipe[0]);
    int status = 0;
    // Reaps the middle process, which exits right after sending the pid, so the wait is short and
    // leaves no zombie.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(go_[0]);
    // Marked closed so that the destructor does not close the number again after it may have been
    // reused.
    go_[0] = -1;
    ::close(err_[1]);
    // The parent must give up its own write end, or the read in Release would not see end of file
    // after a successful exec.
    err_[1] = -1;
    // Success needs a whole integer and a positive pid. A negative value is turned back into an
    // errno; no value at all is reported as lack of memory.
    if (r != sizeof value || value <= 0) {
      result.error = value < 0 ? ErrorFromErrno(-value) : ERROR_NOT_ENOUGH_MEMORY;
      return result;
    }
    result.pid = value;
    return result;
  }

  // Lets the child exec; returns its exec error, or ERROR_SUCCESS.
  DWORD Release() {
    // Call once, after Start returned a pid and after the status record has been written.
    char go = 1;
    ssize_t ignored = ::write(go_[1], &go, 1);
    (void)ignored;
    ::close(go_[1]);
    go_[1] = -1;
    int e = 0;
    ssize_t r;
    // Blocks until the child's exec settles: end of file means the program replaced the child, a
    // full integer is the errno of the failure.
    do {
      r = ::read(err_[0], &e, sizeof e);
    } while (r < 0 && errno == EINTR);
    if (r == sizeof e) {
      // StartServiceProcess has already found the program file, so ENOENT here can also mean that
      // a script's interpreter or the loader is missing.
      if (e == ENOENT) return ERROR_FILE_NOT_FOUND;
      if (e == ENOEXEC) return ERROR_BAD_EXE_FORMAT;
      return ErrorFromErrno(e);
    }
    return ERROR_SUCCESS;
  }

 private:
  // The parent writes to go_ and the child reads it; err_ runs the other way. In both, index 0 is
  // the read end, and -1 marks an end that is not open.
  int go_[2] = {-1, -1};
  int err_[2] = {-1, -1};
};

// Expects the caller to hold the start lock and to have found the service inactive, as
// StartServiceW does. Errors are returned, and the path and text checks come before the fork so
// that they need no cleanup.
DWORD StartServiceProcess(const ServiceInfo& info, const std::vector<std::u16string>& args) {
  // The command line: ImagePath, environment references expanded when it is
  // REG_EXPAND_SZ.
  std::u16string command = info.image_path;
  if (info.image_path_type == REG_EXPAND_SZ) {
    // The first call asks for the size including the terminator. If the expansion is 6 characters
    // long, needed and written are both 7 and the string is resized to 6. Should the text have
    // outgrown the buffer by the second call, the unexpanded command is kept.
    DWORD needed = ExpandEnvironmentStringsW(command.c_str(), nullptr, 0);
    if (needed > 0) {
      std::u16string expanded(needed, u'\0');
      DWORD written = ExpandEnvironmentStringsW(command.c_str(), expanded.data(), needed);
      if (written > 0 && written <= needed) {
        expanded.resize(written - 1);
        command = expanded;
      }
    }
  }
  std::vector<std::u16string> parts = SplitCommandLine(command);
  // The first part is the program, which is looked up here; the rest are passed on as arguments.
  if (parts.empty() || parts[0].empty()) return ERROR_PATH_NOT_FOUND;
  std::string program;
  if (!MapPath(parts[0], &program)) return GetLastError();
  // An absolute path is required because execve searches no PATH and would resolve a relative one
  // against the current directory.
  if (program.empty() || program[0] != '/') return ERROR_PATH_NOT_FOUND;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return ErrorFromErrno(errno);
  // A directory can pass the execute check below, so it is ruled out here first.
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (::access(program.c_str(), X_OK) != 0) return ErrorFromErrno(errno);

  std::vector<std::string> argv_text;
  // The program sees its mapped host path as argv[0], not the text stored in ImagePath.
  argv_text.push_back(program);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string utf8;
    if (!Utf16ToUtf8(parts[i], &utf8)) return ERROR_NO_UNICODE_TRANSLATION;
    argv_text.push_back(std::move(utf8));
  }
  std::string name_utf8;
  if (!Utf16ToUtf8(info.name, &name_utf8)) return ERROR_NO_UNICODE_TRANSLATION;

  std::vector<std::string> env_text;
  // The '=' test makes the whole variable name match: with prefix ZYL_ROOT, "ZYL_ROOT=/x" matches
  // and "ZYL_ROOT2=/x" does not.
  auto starts_with = [](const char* entry, const char* prefix) {
    size_t n = std::strlen(prefix);
    return std::strncmp(entry, prefix, n) == 0 && entry[n] == '=';
  };
  // Inherited copies are dropped before fresh ones are added. Otherwise a service started by
  // another service would carry duplicates, and lookups commonly return the first match.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (starts_with(*e, kServiceNameEnv) || starts_with(*e, kServicePidEnv) ||
        starts_with(*e, kServiceArgsEnv) || starts_with(*e, "ZYL_ROOT"))
      continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("ZYL_ROOT=" + InstanceRoot());
  env_text.push_back(std::string(kServiceNameEnv) + "=" + name_utf8);
  env_text.push_back(std::string(kServiceArgsEnv) + "=" +
                     EncodeServiceArgs(args.data(), args.size()));
  // Twenty zeros reserve space for the digits and terminator that the child writes in place, as it
  // must not allocate memory after the fork.
  std::string pid_entry = std::string(kServicePidEnv) + "=" + std::string(20, '0');
  // This entry has to stay last, because pid_slot is computed from env_text.back().
  env_text.push_back(pid_entry);

  // These arrays point into the strings above, so argv_text and env_text must not grow or change
  // once they are built.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Skips the variable name and the '=' to reach the first reserved digit.
  char* pid_slot = env_text.back().data() + std::strlen(kServicePidEnv) + 1;

  std::string log_path = LogPathFor(info.name);
  int output_fd = -1;
  // Appending keeps the output of earlier runs, and O_NOFOLLOW makes the open fail if the log's
  // own name is a symbolic link.
  if (!log_path.empty()) {
    output_fd =
        ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  }
  // A log that cannot be opened does not stop the service from starting; its output is discarded.
  if (output_fd < 0) output_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  DetachedSpawn spawn;
  SpawnResult started = spawn.Start(program, argv.data(), envp.data(), pid_slot, output_fd);
  // The child has its own copy of the descriptor, so the parent's is no longer needed.
  if (output_fd >= 0) ::close(output_fd);
  if (started.pid <= 0) return started.error;

  // Written while the child is still held on the go pipe, so the record already names its process
  // by the time the program begins to run.
  ServiceStatusRecord record;
  record.status.dwServiceType = info.type;
  record.status.dwCurrentState = SERVICE_START_PENDING;
  record.status.dwWaitHint = 2000;
  record.pid = started.pid;
  // The start time is kept beside the pid because pids are reused; ControlService compares both
  // before it sends a signal.
  ProcessStartTime(started.pid, &record.start_time);
  WriteServiceStatus(info.name, record);
  DWORD exec_error = spawn.Release();
  // The exec failed, so the pending record is replaced by a stopped one with no process. The error
  // is both stored as the exit code and returned to the caller.
  if (exec_error != ERROR_SUCCESS) {
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.status.dwWin32ExitCode = exec_error;
    record.status.dwWaitHint = 0;
    record.pid = 0;
    record.start_time = 0;
    WriteServiceStatus(info.name, record);
    return exec_error;
  }
  return ERROR_SUCCESS;
}

// A null input succeeds and leaves the output empty. Callers test the original pointer to keep
// null and empty apart.
bool ToWide(LPCSTR in, std::u16string* out) {
  if (in == nullptr) return true;
  if (!Utf8ToUtf16(in, out)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  return true;
}

// A double-NUL-terminated narrow list converted to wide.
bool ToWideMulti(LPCSTR in, std::u16string* out) {
  // Rebuilds the list with its separators and closing NUL, so the result can be passed on as a
  // double-NUL-terminated list. An empty input list becomes a single NUL, followed by the string's
  // own terminator.
  if (in == nullptr) return true;
  for (const char* p = in; *p != '\0'; p += std::strlen(p) + 1) {
    std::u16string item;
    if (!ToWide(p, &item)) return false;
    *out += item;
    *out += u'\0';
  }
  *out += u'\0';
  return true;
}

void FillStatus(const ServiceStatusRecord& record, SERVICE_STATUS* out) { *out = record.status; }

// Service and display names are compared without regard to case.
bool SameName(const std::u16string& a, const std::u16string& b) {
  return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// Writes entries (records first, then their strings from the end of the
// buffer) as the Enum* functions do.
template <typename Entry, typename Fill>
bool PackEntries(const std::vector<ServiceInfo>& infos,
                 const std::vector<ServiceStatusRecord>& states, LPBYTE buffer, DWORD buffer_size,
                 DWORD start, LPDWORD bytes_needed, LPDWORD returned, DWORD* next, Fill fill) {
  // infos and states run in parallel, and start must not exceed their length. next receives the
  // index of the first entry that was not written.
  DWORD used = 0;
  DWORD count = 0;
  size_t i = start;
  for (; i < infos.size(); ++i) {
    // Both strings with their terminators, in bytes: name "ab" and display name "xyz" need (3 + 4)
    // * 2 = 14, on top of the fixed record.
    DWORD strings =
        static_cast<DWORD>((infos[i].name.size() + 1 + infos[i].display_name.size() + 1) * 2);
    DWORD entry_size = sizeof(Entry) + strings;
    // An entry goes in whole or not at all. A null buffer stops at the first entry, which turns
    // the call into a size query.
    if (used + entry_size > buffer_size || buffer == nullptr) break;
    used += entry_size;
    ++count;
  }
  *next = static_cast<DWORD>(i);
  // Place records and strings.
  if (count > 0) {
    auto* entries = reinterpret_cast<Entry*>(buffer);
    // Strings are laid downwards from the end of the used part, not of the whole buffer. Since
    // used is exactly the records plus their strings, the last string ends up directly behind the
    // last record without overlapping it.
    BYTE* string_end = buffer + used;
    for (DWORD k = 0; k < count; ++k) {
      const ServiceInfo& info = infos[start + k];
      // Copies a string with its terminator and returns its place, so the pointers in the records
      // are valid only as long as the caller's buffer.
      auto put = [&](const std::u16string& s) {
        string_end -= (s.size() + 1) * 2;
        std::memcpy(string_end, s.c_str(), (s.size() + 1) * 2);
        return reinterpret_cast<LPWSTR>(string_end);
      };
      entries[k].lpServiceName = put(info.name);
      entries[k].lpDisplayName = put(info.display_name);
      fill(&entries[k], states[start + k]);
    }
  }
  *returned = count;
  // The reported size covers only the entries left over, not those already returned. The call
  // counts as failed, yet the entries in the buffer are valid.
  if (i < infos.size()) {
    DWORD rest = 0;
    for (size_t k = i; k < infos.size(); ++k)
      rest += sizeof(Entry) +
              static_cast<DWORD>((infos[k].name.size() + 1 + infos[k].display_name.size() + 1) * 2);
    *bytes_needed = rest;
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  *bytes_needed = 0;
  return true;
}

// With both bits set in the filter every record matches.
bool StateMatches(DWORD filter, const ServiceStatusRecord& record) {
  bool active = IsServiceActive(record);
  return (active && (filter & SERVICE_ACTIVE)) || (!active && (filter & SERVICE_INACTIVE));
}

}  // namespace
}  // namespace zyl::platform

using namespace zyl::platform;

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access) {
  if (!IsLocalComputerName(machine_name)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // A null database name selects the default, and the only name accepted is ServicesActive, in any
  // case.
  if (database_name != nullptr && _wcsicmp(database_name, u"ServicesActive") != 0) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  return NewHandle(true, MapManagerAccess(desired_access), {});
}

SC_HANDLE OpenSCManagerA(LPCSTR machine_name, LPCSTR database_name, DWORD desired_access) {
  std::u16string machine, database;
  if (!ToWide(machine_name, &machine) || !ToWide(database_name, &database)) return nullptr;
  // Null stays null here so that the wide version can still recognise the defaults.
  return OpenSCManagerW(machine_name ? machine.c_str() : nullptr,
                        database_name ? database.c_str() : nullptr, desired_access);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // Erasing and deleting under one lock keeps LookUp from copying an object that is being freed. A
  // second close finds no entry and fails with ERROR_INVALID_HANDLE. The service itself is not
  // touched.
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  if (handle == nullptr || g_handles.erase(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete handle;
  return TRUE;
}

// Checks the arguments and the uniqueness of both names, then creates the key and fills it value
// by value. If a write fails, the service is removed again.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCWSTR binary_path_name, LPCWSTR load_order_group,
                         LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR service_start_name,
                         LPCWSTR password) {
  (void)password;  // services run as the starting user; nothing to keep
  SC_HANDLE__ m;
  if (!LookUp(manager, true, &m) || !CheckAccess(m, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (service_name == nullptr || !IsValidServiceName(service_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // The interactive flag is ignored for this check only; the value stored below keeps it.
  DWORD base_type = service_type & ~SERVICE_INTERACTIVE_PROCESS;
  // Start types below automatic belong to drivers and are refused, as is a request for a tag.
  // error_control is unsigned, so an upper bound is enough.
  if ((base_type != SERVICE_WIN32_OWN_PROCESS && base_type != SERVICE_WIN32_SHARE_PROCESS) ||
      start_type < SERVICE_AUTO_START || start_type > SERVICE_DISABLED ||
      error_control > SERVICE_ERROR_CRITICAL || binary_path_name == nullptr ||
      binary_path_name[0] == 0 || tag_id != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string name(service_name);
  std::u16string display = display_name != nullptr && display_name[0] != 0 ? display_name : name;
  if (display.size() > 256) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Names and display names are unique across both.
  for (const auto& other : ListServiceNames()) {
    ServiceInfo info;
    if (ReadServiceInfo(other, &info) != ERROR_SUCCESS) continue;
    // With an existing service Foo displayed as Bar, creating "foo" reports that the service
    // exists or is marked for deletion, while using "BAR" as either name reports a duplicate.
    if (SameName(other, name)) {
      SetLastError(info.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
    if (SameName(info.display_name, display) || SameName(other, display) ||
        SameName(info.display_name, name)) {
      SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
      return nullptr;
    }
  }
  std::vector<std::u16string> services, groups;
  for (auto& d : ReadMultiArgument(dependencies)) {
    // A leading plus marks a load-order group: "+Net" is stored as Net in the group list.
    // QueryServiceConfigW puts the plus back.
    if (!d.empty() && d[0] == u'+') {
      groups.push_back(d.substr(1));
    } else {
      services.push_back(d);
    }
  }
  Key key;
  DWORD disposition = 0;
  LSTATUS st =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
  if (st != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(st));
    return nullptr;
  }
  DWORD existing_type = 0;
  // Covers another process creating the same service after the scan above. An existing key without
  // "Type" is no service and is taken over.
  if (disposition == REG_OPENED_EXISTING_KEY && ReadDword(key.get(), u"Type", &existing_type)) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  // Each write runs only if the ones before it succeeded, so st ends up holding the first error.
  st = WriteDword(key.get(), u"Type", service_type);
  if (st == ERROR_SUCCESS) st = WriteDword(key.get(), u"Start", start_type);
  if (st == ERROR_SUCCESS) st = WriteDword(key.get(), u"ErrorControl", error_control);
  if (st == ERROR_SUCCESS)
    st = WriteString(key.get(), u"ImagePath", binary_path_name, REG_EXPAND_SZ);
  if (st == ERROR_SUCCESS) st = WriteString(key.get(), u"DisplayName", display);
  if (st == ERROR_SUCCESS)
    st =
        WriteString(key.get(), u"ObjectName",
                    service_start_name != nullptr && service_start_name[0] != 0 ? service_start_name
                                                                                : u"LocalSystem");
  if (st == ERROR_SUCCESS && load_order_group != nullptr && load_order_group[0] != 0)
    st = WriteString(key.get(), u"Group", load_order_group);
  if (st == ERROR_SUCCESS && !services.empty() &&
      !WriteMulti(key.get(), u"DependOnService", services))
    st = ERROR_WRITE_FAULT;
  if (st == ERROR_SUCCESS && !groups.empty() && !WriteMulti(key.get(), u"DependOnGroup", groups))
    st = ERROR_WRITE_FAULT;
  if (st != ERROR_SUCCESS) {
    RemoveServiceNow(name);
    SetLastError(static_cast<DWORD>(st));
    return nullptr;
  }
  // Clears any status record left under this name so that the new service does not start out with
  // an old state.
  RemoveServiceStatus(name);
  return NewHandle(false, MapServiceAccess(desired_access), name);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCSTR binary_path_name, LPCSTR load_order_group,
                         LPDWORD tag_id, LPCSTR dependencies, LPCSTR service_start_name,
                         LPCSTR password) {
  std::u16string name, display, path, group, deps, start_name, pass;
  if (!ToWide(service_name, &name) || !ToWide(display_name, &display) ||
      !ToWide(binary_path_name, &path) || !ToWide(load_order_group, &group) ||
      !ToWideMulti(dependencies, &deps) || !ToWide(service_start_name, &start_name) ||
      !ToWide(password, &pass))
    return nullptr;
  // Passes null on as null, since the wide version treats a missing argument differently from an
  // empty one. The pointers stay valid because the converted strings outlive the call.
  auto p = [](LPCSTR original, const std::u16string& s) { return original ? s.c_str() : nullptr; };
  return CreateServiceW(manager, p(service_name, name), p(display_name, display), desired_access,
                        service_type, start_type, error_control, p(binary_path_name, path),
                        p(load_order_group, group), tag_id, p(dependencies, deps),
                        p(service_start_name, start_name), p(password, pass));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access) {
  SC_HANDLE__ m;
  if (!LookUp(manager, true, &m)) return nullptr;
  if (service_name == nullptr || !IsValidServiceName(service_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  ServiceInfo info;
  DWORD error = ReadServiceInfo(service_name, &info);
  // A marked service whose process has ended is removed by StatusOf, and the second read then
  // reports that it does not exist. One that is still active can be opened even though it is
  // marked.
  if (error == ERROR_SUCCESS && info.delete_flag) {
    StatusOf(info);
    error = ReadServiceInfo(service_name, &info);
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  return NewHandle(false, MapServiceAccess(desired_access), info.name);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR service_name, DWORD desired_access) {
  std::u16string name;
  if (!ToWide(service_name, &name)) return nullptr;
  return OpenServiceW(manager, service_name ? name.c_str() : nullptr, desired_access);
}

// An inactive service is removed at once. An active one is only flagged, and StatusOf removes it
// once a later call finds it stopped.
BOOL DeleteService(SC_HANDLE service) {
  SC_HANDLE__ s;
  if (!LookUp(service, false, &s) || !CheckAccess(s, DELETE)) return FALSE;
  ServiceInfo info;
  if (!ReadServiceInfoOrFail(s.name, &info)) return FALSE;
  if (info.delete_flag) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  ServiceStatusRecord record = EffectiveServiceStatus(info.name, info.type);
  if (!IsServiceActive(record)) {
    RemoveServiceNow(info.name);
    return TRUE;
  }
  Key key;
  // Opened again because ReadServiceInfo asks for read access only and has closed its key.
  DWORD error = OpenServiceKey(info.name, KEY_READ | KEY_WRITE, &key);
  if (error == ERROR_SUCCESS) error = static_cast<DWORD>(WriteDword(key.get(), u"DeleteFlag", 1));
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // The service may have stopped meanwhile and missed the flag.
  if (!IsServiceActive(EffectiveServiceStatus(info.name, info.type))) RemoveServiceNow(info.name);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD num_args, LPCWSTR* args) {
  SC_HANDLE__ s;
  if (!LookUp(service, false, &s) || !CheckAccess(s, SERVICE_START)) return FALSE;
  if (num_args > 0 && args == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::u16string> arguments;
  for (DWORD i = 0; i < num_args; ++i) {
    if (args[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    arguments.emplace_back(args[i]);
  }
  // Taken before the configuration and status are read and held until the process is started, so
  // the check for a running service and the start form one step among callers that use this lock.
  ServiceStartLock lock(s.name);
  if (!lock.held()) {
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return FALSE;
  }
  ServiceInfo info;
  DWORD error = ReadServiceInfo(s.name, &info);
  // The first problem found wins: marked for deletion, then disabled, then already running.
  if (error == ERROR_SUCCESS && info.delete_flag) error = ERROR_SERVICE_MARKED_FOR_DELETE;
  if (error == ERROR_SUCCESS && info.start == SERVICE_DISABLED) error = ERROR_SERVICE_DISABLED;
  if (error == ERROR_SUCCESS && IsServiceActive(EffectiveServiceStatus(info.name, info.type)))
    error = ERROR_SERVICE_ALREADY_RUNNING;
  if (error == ERROR_SUCCESS) error = StartServiceProcess(info, arguments);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // Success means that the program was executed and recorded as start pending, not that the
  // service has reported itself running.
  return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD num_args, LPCSTR* args) {
  if (num_args > 0 && args == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Sized in advance because the pointers below refer into these strings; growing the vector later
  // could move them.
  std::vector<std::u16string> wide(num_args);
  std::vector<LPCWSTR> pointers;
  for (DWORD i = 0; i < num_args; ++i) {
    if (args[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!ToWide(args[i], &wide[i])) return FALSE;
    pointers.push_back(wide[i].c_str());
  }
  return StartServiceW(service, num_args, pointers.empty() ? nullptr : pointers.data());
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  SC_HANDLE__ s;
  if (!LookUp(service, false, &s)) return FALSE;
  // needed is the right the handle must hold, and accept the bit the service must have announced.
  // An accept of 0 skips the second test.
  DWORD needed = 0;
  DWORD accept = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      needed = SERVICE_STOP;
      accept = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      needed = SERVICE_PAUSE_CONTINUE;
      accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      needed = SERVICE_INTERROGATE;
      break;
    case SERVICE_CONTROL_PARAMCHANGE:
      needed = SERVICE_PAUSE_CONTINUE;
      accept = SERVICE_ACCEPT_PARAMCHANGE;
      break;
    default:
      // Codes 128 to 255 are user-defined: 130 needs the user-defined right and no accept bit,
      // while 100 is rejected as an invalid parameter.
      if (control < 128 || control > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!CheckAccess(s, needed)) return FALSE;
  ServiceInfo info;
  if (!ReadServiceInfoOrFail(s.name, &info)) return FALSE;
  ServiceStatusRecord record = StatusOf(info);
  // Filled in before the checks that follow, so the caller gets the status even when the control
  // is refused. It shows the state before the control takes effect, as nothing here waits for the
  // service to react.
  if (status != nullptr) FillStatus(record, status);
  if (!IsServiceActive(record)) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  DWORD state = record.status.dwCurrentState;
  // A service that is starting or stopping takes no control except an interrogate.
  if (control != SERVICE_CONTROL_INTERROGATE &&
      (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
  }
  if (accept != 0 && (record.status.dwControlsAccepted & accept) == 0) {
    SetLastError(ERROR_INVALID_SERVICE_CONTROL);
    return FALSE;
  }
  // Signal only the very process the record names.
  if (!IsSameProcessAlive(record.pid, record.start_time)) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  int result;
  // Stop travels as a plain SIGTERM. The other controls share one signal and carry their code as
  // its value, so the receiver can tell them apart.
  if (control == SERVICE_CONTROL_STOP) {
    result = ::kill(record.pid, SIGTERM);
  } else {
    sigval value{};
    value.sival_int = static_cast<int>(control);
    result = ::sigqueue(record.pid, ServiceControlSignal(), value);
  }
  if (result != 0) {
    // ESRCH means that the process ended after the check above, so it is reported as an inactive
    // service.
    SetLastError(errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  SC_HANDLE__ s;
  if (!LookUp(service, false, &s) || !CheckAccess(s, SERVICE_QUERY_STATUS)) return FALSE;
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ServiceInfo info;
  if (!ReadServiceInfoOrFail(s.name, &info)) return FALSE;
  // Asking for the status can itself remove a marked service that has stopped; this call still
  // returns its last status.
  FillStatus(StatusOf(info), status);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE info_level, LPBYTE buffer,
                          DWORD buffer_size, LPDWORD bytes_needed) {
  SC_HANDLE__ s;
  if (!LookUp(service, false, &s) || !CheckAccess(s, SERVICE_QUERY_STATUS)) return FALSE;
  if (info_level != SC_STATUS_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (bytes_needed == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The required size is reported before the registry is read, so a size query works with a null
  // buffer.
  if (buffer == nullptr || buffer_size < sizeof(SERVICE_STATUS_PROCESS)) {
    *bytes_needed = sizeof(SERVICE_STATUS_PROCESS);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  ServiceInfo info;
  if (!ReadServiceInfoOrFail(s.name, &info)) return FALSE;
  ServiceStatusRecord record = StatusOf(info);
  SERVICE_STATUS_PROCESS out{};
  const SERVICE_STATUS& st = record.status;
  out.dwServiceType = st.dwServiceType;
  out.dwCurrentState = st.dwCurrentState;
  out.dwControlsAccepted = st.dwControlsAccepted;
  out.dwWin32ExitCode = st.dwWin32ExitCode;
  out.dwServiceSpecificExitCode = st.dwServiceSpecificExitCode;
  out.dwCheckPoint = st.dwCheckPoint;
  out.dwWaitHint = st.dwWaitHint;
  // The pid is given only while the service is active, so callers do not act on a process that has
  // ended.
  out.dwProcessId = IsServiceActive(record) ? static_cast<DWORD>(record.pid) : 0;
  out.dwServiceFlags = 0;
  // Built in a local and copied as bytes, because a byte buffer need not be aligned for the
  // structure.
  std::memcpy(buffer, &out, sizeof out);
  *bytes_needed = sizeof out;
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD buffer_size,
                         LPDWORD bytes_needed) {
  SC_HANDLE__ s;
  if (!LookUp(service, false, &s) || !CheckAccess(s, SERVICE_QUERY_CONFIG)) return FALSE;
  if (bytes_needed == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ServiceInfo info;
  if (!ReadServiceInfoOrFail(s.name, &info)) return FALSE;
  std::u16string deps;
  // Joins both lists in the form CreateServiceW accepts. Service A and group G become A NUL +G NUL
  // NUL, which is 6 units; no dependencies give a single NUL.
  for (const auto& d : info.depend_on_service) deps += d + u'\0';
  for (const auto& g : info.depend_on_group) deps += u"+" + g + u'\0';
  deps += u'\0';
  const std::u16string* texts[] = {&info.image_path, &info.group, &deps, &info.object_name,
                                   &info.display_name};
  DWORD needed = sizeof(QUERY_SERVICE_CONFIGW);
  for (size_t i = 0; i < 5; ++i) {
    // Entry 2 is the dependency list, which already contains its closing NUL; the others need one
    // unit more for theirs.
    needed += static_cast<DWORD>((texts[i]->size() + (i == 2 ? 0 : 1)) * 2);
  }
  *bytes_needed = needed;
  if (config == nullptr || buffer_size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The strings follow the structure in the caller's buffer, and its pointers refer to them there.
  // The sizes used here must match those summed above.
  BYTE* cursor = reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW);
  LPWSTR placed[5];
  for (size_t i = 0; i < 5; ++i) {
    size_t chars = texts[i]->size() + (i == 2 ? 0 : 1);
    std::memcpy(cursor, texts[i]->c_str(), chars * 2);
    placed[i] = reinterpret_cast<LPWSTR>(cursor);
    cursor += chars * 2;
  }
  config->dwServiceType = info.type;
  config->dwStartType = info.start;
  config->dwErrorControl = info.error_control;
  config->lpBinaryPathName = placed[0];
  config->lpLoadOrderGroup = placed[1];
  config->dwTagId = 0;
  config->lpDependencies = placed[2];
  config->lpServiceStartName = placed[3];
  config->lpDisplayName = placed[4];
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCWSTR binary_path_name, LPCWSTR load_order_group,
                          LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR service_start_name,
                          LPCWSTR password, LPCWSTR display_name) {
  (void)password;
  SC_HANDLE__ s;
  if (!LookUp(service, false, &s) || !CheckAccess(s, SERVICE_CHANGE_CONFIG)) return FALSE;
  // SERVICE_NO_CHANGE is tested separately below, because it is a marker and not a type.
  DWORD base_type = service_type & ~SERVICE_INTERACTIVE_PROCESS;
  if ((service_type != SERVICE_NO_CHANGE && base_type != SERVICE_WIN32_OWN_PROCESS &&
       base_type != SERVICE_WIN32_SHARE_PROCESS) ||
      (start_type != SERVICE_NO_CHANGE &&
       (start_type < SERVICE_AUTO_START || start_type > SERVICE_DISABLED)) ||
      (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL) ||
      tag_id != nullptr || (binary_path_name != nullptr && binary_path_name[0] == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ServiceInfo info;
  DWORD error = ReadServiceInfo(s.name, &info);
  if (error == ERROR_SUCCESS && info.delete_flag) error = ERROR_SERVICE_MARKED_FOR_DELETE;
  if (error == ERROR_SUCCESS && display_name != nullptr && display_name[0] != 0) {
    // The service itself is skipped, so setting its present display name again is no conflict.
    for (const auto& other : ListServiceNames()) {
      ServiceInfo o;
      if (SameName(other, info.name) || ReadServiceInfo(other, &o) != ERROR_SUCCESS) continue;
      if (SameName(o.display_name, display_name) || SameName(other, display_name))
        error = ERROR_DUPLICATE_SERVICE_NAME;
    }
  }
  Key key;
  if (error == ERROR_SUCCESS) error = OpenServiceKey(info.name, KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // The writes stop at the first error, and values written before it stay changed.
  LSTATUS st = ERROR_SUCCESS;
  if (service_type != SERVICE_NO_CHANGE) st = WriteDword(key.get(), u"Type", service_type);
  if (st == ERROR_SUCCESS && start_type != SERVICE_NO_CHANGE)
    st = WriteDword(key.get(), u"Start", start_type);
  if (st == ERROR_SUCCESS && error_control != SERVICE_NO_CHANGE)
    st = WriteDword(key.get(), u"ErrorControl", error_control);
  if (st == ERROR_SUCCESS && binary_path_name != nullptr)
    st = WriteString(key.get(), u"ImagePath", binary_path_name, REG_EXPAND_SZ);
  // An empty group is written and so clears the old one, whereas an empty account or display name
  // is treated as no change.
  if (st == ERROR_SUCCESS && load_order_group != nullptr)
    st = WriteString(key.get(), u"Group", load_order_group);
  if (st == ERROR_SUCCESS && service_start_name != nullptr && service_start_name[0] != 0)
    st = WriteString(key.get(), u"ObjectName", service_start_name);
  if (st == ERROR_SUCCESS && display_name != nullptr && display_name[0] != 0)
    st = WriteString(key.get(), u"DisplayName", display_name);
  // A non-null list replaces both stored lists, so an empty one clears all dependencies and null
  // leaves them alone.
  if (st == ERROR_SUCCESS && dependencies != nullptr) {
    std::vector<std::u16string> services, groups;
    for (auto& d : ReadMultiArgument(dependencies)) {
      if (!d.empty() && d[0] == u'+') {
        groups.push_back(d.substr(1));
      } else {
        services.push_back(d);
      }
    }
    if (!WriteMulti(key.get(), u"DependOnService", services) ||
        !WriteMulti(key.get(), u"DependOnGroup", groups))
      st = ERROR_WRITE_FAULT;
  }
  if (st != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(st));
    return FALSE;
  }
  return TRUE;
}

BOOL EnumServicesStatusExW(SC_HANDLE manager, SC_ENUM_TYPE info_level, DWORD service_type,
                           DWORD service_state, LPBYTE services, DWORD buffer_size,
                           LPDWORD bytes_needed, LPDWORD services_returned, LPDWORD resume_handle,
                           LPCWSTR group_name) {
  SC_HANDLE__ m;
  if (!LookUp(manager, true, &m) || !CheckAccess(m, SC_MANAGER_ENUMERATE_SERVICE)) return FALSE;
  if (info_level != SC_ENUM_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (bytes_needed == nullptr || services_returned == nullptr || service_type == 0 ||
      service_state == 0 || (service_state & ~SERVICE_STATE_ALL) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<ServiceInfo> infos;
  std::vector<ServiceStatusRecord> states;
  for (const auto& name : ListServiceNames()) {
    ServiceInfo info;
    // Services marked for deletion, and those that vanish between listing and reading, are left
    // out.
    if (ReadServiceInfo(name, &info) != ERROR_SUCCESS || info.delete_flag) continue;
    if ((info.type & service_type) == 0) continue;
    // A null group means no filter, while an empty string selects the services that have no group.
    if (group_name != nullptr && _wcsicmp(info.group.c_str(), group_name) != 0) continue;
    ServiceStatusRecord record = EffectiveServiceStatus(info.name, info.type);
    if (!StateMatches(service_state, record)) continue;
    infos.push_back(std::move(info));
    states.push_back(record);
  }
  // The resume value is an index into the filtered list, which is rebuilt on every call. It is
  // clamped because that list may have become shorter since the last one.
  DWORD start = resume_handle != nullptr ? *resume_handle : 0;
  if (start > infos.size()) start = static_cast<DWORD>(infos.size());
  DWORD next = 0;
  bool done = PackEntries<ENUM_SERVICE_STATUS_PROCESSW>(
      infos, states, services, buffer_size, start, bytes_needed, services_returned, &next,
      [](ENUM_SERVICE_STATUS_PROCESSW* e, const ServiceStatusRecord& r) {
        SERVICE_STATUS_PROCESS& p = e->ServiceStatusProcess;
        p.dwServiceType = r.status.dwServiceType;
        p.dwCurrentState = r.status.dwCurrentState;
        p.dwControlsAccepted = r.status.dwControlsAccepted;
        p.dwWin32ExitCode = r.status.dwWin32ExitCode;
        p.dwServiceSpecificExitCode = r.status.dwServiceSpecificExitCode;
        p.dwCheckPoint = r.status.dwCheckPoint;
        p.dwWaitHint = r.status.dwWaitHint;
        p.dwProcessId = IsServiceActive(r) ? static_cast<DWORD>(r.pid) : 0;
        p.dwServiceFlags = 0;
      });
  // If 3 of 5 services fit, the call fails with ERROR_MORE_DATA and stores 3; the next call
  // continues there and stores 0 once the rest have fitted.
  if (resume_handle != nullptr) *resume_handle = done ? 0 : next;
  return done ? TRUE : FALSE;
}

BOOL EnumDependentServicesW(SC_HANDLE service, DWORD service_state, LPENUM_SERVICE_STATUSW services,
                            DWORD buffer_size, LPDWORD bytes_needed, LPDWORD services_returned) {
  SC_HANDLE__ s;
  if (!LookUp(service, false, &s) || !CheckAccess(s, SERVICE_ENUMERATE_DEPENDENTS)) return FALSE;
  if (bytes_needed == nullptr || services_returned == nullptr || service_state == 0 ||
      (service_state & ~SERVICE_STATE_ALL) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<ServiceInfo> infos;
  std::vector<ServiceStatusRecord> states;
  for (const auto& name : ListServiceNames()) {
    ServiceInfo info;
    if (ReadServiceInfo(name, &info) != ERROR_SUCCESS) continue;
    // Finds direct dependents only. Dependencies on a group are not considered.
    bool depends = std::any_of(info.depend_on_service.begin(), info.depend_on_service.end(),
                               [&](const std::u16string& d) { return SameName(d, s.name); });
    if (!depends) continue;
    ServiceStatusRecord record = EffectiveServiceStatus(info.name, info.type);
    if (!StateMatches(service_state, record)) continue;
    infos.push_back(std::move(info));
    states.push_back(record);
  }
  DWORD next = 0;
  // All or nothing, as Windows: a short buffer returns no entries.
  DWORD total = 0;
  // Uses the same size formula as PackEntries, so once this test passes the packing below cannot
  // run out of room.
  for (const auto& info : infos)
    total += sizeof(ENUM_SERVICE_STATUSW) +
             static_cast<DWORD>((info.name.size() + 1 + info.display_name.size() + 1) * 2);
  // With no dependents the total is 0, so even a null buffer succeeds and returns no entries.
  if (total > buffer_size || (services == nullptr && total > 0)) {
    *bytes_needed = total;
    *services_returned = 0;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  return PackEntries<ENUM_SERVICE_STATUSW>(
             infos, states, reinterpret_cast<LPBYTE>(services), buffer_size, 0, bytes_needed,
             services_returned, &next,
             [](ENUM_SERVICE_STATUSW* e, const ServiceStatusRecord& r) {
               e->ServiceStatus = r.status;
             })
             ? TRUE
             : FALSE;
}
