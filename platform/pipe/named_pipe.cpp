#include "platform/pipe/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/pipe/pipe_end.h"
#include "platform/pipe/pipe_names.h"

namespace zyl::platform {
namespace {

std::atomic<uint64_t> g_next_seq{1};

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Holds the directory's lock file exclusively while instances are counted and
// a new one is published, so that concurrent creators respect the maximum.
class DirectoryLock {
 public:
  explicit DirectoryLock(int dirfd) {
    fd_ = openat(dirfd, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

int64_t NowMs() { return static_cast<int64_t>(GetTickCount64()); }

// Connects to one instance and waits for its answer; the connected socket, or
// -1 (busy, gone or stale).
int TryInstance(int dirfd, const InstanceEntry& entry) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  if (!MakeAddress(PathInDirectory(dirfd, entry.file), &addr)) {
    ::close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Nobody listens on a refused path: the instance's process is gone.
    if (errno == ECONNREFUSED) unlinkat(dirfd, entry.file.c_str(), 0);
    ::close(fd);
    return -1;
  }
  // The answer comes from the server process's reactor thread, whatever its
  // owner does; the bound only covers a server process that hangs.
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, static_cast<int>(kHandshakeTimeoutMs));
  } while (r < 0 && errno == EINTR);
  char tag = 0;
  if (r != 1 || recv(fd, &tag, 1, MSG_DONTWAIT) != 1 || tag != kTagAccepted) {
    ::close(fd);
    return -1;
  }
  PrepareConnection(fd);
  return fd;
}

}  // namespace

bool IsPipePath(LPCWSTR name) {
  if (!name) return false;
  static constexpr char16_t kPrefix[] = u"\\\\.\\pipe\\";
  for (size_t i = 0; i < 9; ++i) {
    char16_t c = name[i];
    if (c == 0) return false;
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

HANDLE OpenPipeClientEnd(LPCWSTR name, DWORD desired_access, DWORD flags) {
  std::u16string bare;
  if (!ParsePipePath(name, &bare)) return INVALID_HANDLE_VALUE;
  int dirfd = OpenPipeDirectory(bare, false);
  if (dirfd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool wants_read = (desired_access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool wants_write = (desired_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  auto instances = ListInstances(dirfd);
  if (instances.empty()) {
    ::close(dirfd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD direction = instances.front().direction;
  if ((wants_read && !(direction & PIPE_ACCESS_OUTBOUND)) ||
      (wants_write && !(direction & PIPE_ACCESS_INBOUND))) {
    ::close(dirfd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = -1;
  for (const auto& entry : instances) {
    fd = TryInstance(dirfd, entry);
    if (fd >= 0) break;
  }
  ::close(dirfd);
  if (fd < 0) {
    SetLastError(ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  }
  auto end = PipeEnd::NewClient(fd, wants_read, wants_write, (flags & FILE_FLAG_OVERLAPPED) != 0);
  HANDLE handle = InsertHandle(end);
  if (!handle) return INVALID_HANDLE_VALUE;
  SetLastError(0);
  return handle;
}

bool PipeReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* ov,
                  BOOL* result) {
  auto end = LookupPipeEnd(handle);
  if (!end) return false;
  *result = end->Read(buffer, size, bytes_read, ov);
  return true;
}

bool PipeWriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* bytes_written,
                   OVERLAPPED* ov, BOOL* result) {
  auto end = LookupPipeEnd(handle);
  if (!end) return false;
  *result = end->Write(buffer, size, bytes_written, ov);
  return true;
}

BOOL ReadPipeWithin(HANDLE pipe, void* buffer, DWORD size, DWORD* bytes_read, DWORD timeout_ms) {
  if (bytes_read) *bytes_read = 0;
  auto end = LookupPipeEnd(pipe);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return end->ReadWithin(buffer, size, bytes_read, timeout_ms);
}

bool PipeFlushFileBuffers(HANDLE handle, BOOL* result) {
  auto end = LookupPipeEnd(handle);
  if (!end) return false;
  *result = TRUE;
  return true;
}

bool GetPipePeerCredentials(HANDLE pipe, pid_t* pid, uid_t* uid) {
  auto end = LookupPipeEnd(pipe);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return end->PeerCredentials(pid, uid);
}

}  // namespace zyl::platform

using namespace zyl::platform;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_size, DWORD in_size, DWORD default_timeout,
                        LPSECURITY_ATTRIBUTES) {
  std::u16string bare;
  if (!ParsePipePath(name, &bare)) return INVALID_HANDLE_VALUE;
  const DWORD direction = open_mode & PIPE_ACCESS_DUPLEX;
  const DWORD known_open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                           FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_WRITE_THROUGH;
  const DWORD known_pipe = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;
  if (direction == 0 || (open_mode & ~known_open) || (pipe_mode & ~known_pipe) ||
      max_instances < 1 || max_instances > PIPE_UNLIMITED_INSTANCES ||
      ((pipe_mode & PIPE_READMODE_MESSAGE) && !(pipe_mode & PIPE_TYPE_MESSAGE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int dirfd = OpenPipeDirectory(bare, true);
  if (dirfd < 0) return INVALID_HANDLE_VALUE;
  PipeEnd::ServerSettings settings;
  settings.direction = direction;
  settings.message_type = (pipe_mode & PIPE_TYPE_MESSAGE) != 0;
  settings.message_read = (pipe_mode & PIPE_READMODE_MESSAGE) != 0;
  settings.timeout_ms = default_timeout ? default_timeout : 50;
  settings.buffer_size = std::max(out_size, in_size);
  const uint64_t seq = g_next_seq.fetch_add(1);
  std::shared_ptr<PipeEnd> end;
  {
    DirectoryLock lock(dirfd);
    auto instances = ListInstances(dirfd);
    if (!instances.empty() && (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE)) {
      ::close(dirfd);
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (instances.size() >= max_instances) {
      ::close(dirfd);
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
    if (!instances.empty() && (instances.front().direction != direction ||
                               instances.front().message_type != settings.message_type)) {
      ::close(dirfd);
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      SetLastErrorFromErrno();
      ::close(dirfd);
      return INVALID_HANDLE_VALUE;
    }
    // Bound under a private name and published by a rename once it listens,
    // so that no client ever finds a file nobody listens on yet.
    std::string temp = "t." + std::to_string(getpid()) + "." + std::to_string(seq);
    std::string file = FormatInstanceName('L', getpid(), seq, direction, settings.message_type,
                                          settings.timeout_ms);
    sockaddr_un addr;
    unlinkat(dirfd, temp.c_str(), 0);
    if (!MakeAddress(PathInDirectory(dirfd, temp), &addr) ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
      SetLastErrorFromErrno();
      unlinkat(dirfd, temp.c_str(), 0);
      ::close(fd);
      ::close(dirfd);
      return INVALID_HANDLE_VALUE;
    }
    fchmodat(dirfd, temp.c_str(), 0660, 0);
    fchownat(dirfd, temp.c_str(), static_cast<uid_t>(-1), ProductGroupId(), 0);
    if (renameat(dirfd, temp.c_str(), dirfd, file.c_str()) != 0) {
      SetLastErrorFromErrno();
      unlinkat(dirfd, temp.c_str(), 0);
      ::close(fd);
      ::close(dirfd);
      return INVALID_HANDLE_VALUE;
    }
    end =
        PipeEnd::NewServer(dirfd, fd, file, seq, settings, (open_mode & FILE_FLAG_OVERLAPPED) != 0);
    if (!end) return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(end);
  if (!handle) {
    end->Close();
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(0);
  return handle;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  auto end = LookupPipeEnd(pipe);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return end->Connect(overlapped);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto end = LookupPipeEnd(pipe);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return end->Disconnect();
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection,
                             LPDWORD collect_timeout) {
  auto end = LookupPipeEnd(pipe);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (max_collection || collect_timeout) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!mode) return TRUE;
  return end->SetReadMode(*mode);
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
  std::u16string bare;
  if (!ParsePipePath(name, &bare)) return FALSE;
  int dirfd = OpenPipeDirectory(bare, false);
  if (dirfd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } dir_closer{dirfd};
  auto instances = ListInstances(dirfd);
  if (instances.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (instances.front().state == 'L') return TRUE;
  if (timeout == NMPWAIT_USE_DEFAULT_WAIT) timeout = instances.front().timeout_ms;
  if (timeout == NMPWAIT_NOWAIT) {
    SetLastError(ERROR_SEM_TIMEOUT);
    return FALSE;
  }
  int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notify < 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  Closer notify_closer{notify};
  std::string dir_path = "/proc/self/fd/" + std::to_string(dirfd);
  if (inotify_add_watch(notify, dir_path.c_str(), IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF) < 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  const int64_t deadline = timeout == NMPWAIT_WAIT_FOREVER ? -1 : NowMs() + timeout;
  for (;;) {
    // Listed after the watch is set, so that no rename is missed.
    instances = ListInstances(dirfd);
    if (instances.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    if (instances.front().state == 'L') return TRUE;
    int wait_ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - NowMs();
      if (left <= 0) {
        SetLastError(ERROR_SEM_TIMEOUT);
        return FALSE;
      }
      wait_ms = static_cast<int>(left);
    }
    pollfd p{notify, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) {
      SetLastErrorFromErrno();
      return FALSE;
    }
    char drain[4096];
    while (read(notify, drain, sizeof drain) > 0) {
    }
  }
}

BOOL CallNamedPipeW(LPCWSTR name, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                    DWORD out_size, LPDWORD bytes_read, DWORD timeout) {
  if (bytes_read) *bytes_read = 0;
  const int64_t deadline = (timeout == NMPWAIT_WAIT_FOREVER || timeout == NMPWAIT_USE_DEFAULT_WAIT)
                               ? -1
                               : NowMs() + timeout;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    pipe = OpenPipeClientEnd(name, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    if (pipe != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_PIPE_BUSY) return FALSE;
    DWORD left = timeout;
    if (deadline >= 0) {
      int64_t l = deadline - NowMs();
      if (l <= 0) {
        SetLastError(ERROR_SEM_TIMEOUT);
        return FALSE;
      }
      left = static_cast<DWORD>(l);
    }
    if (!WaitNamedPipeW(name, left)) return FALSE;
  }
  struct PipeCloser {
    HANDLE h;
    ~PipeCloser() { CloseHandle(h); }
  } closer{pipe};
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return FALSE;
  auto end = LookupPipeEnd(pipe);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return FALSE;
  struct EventCloser {
    HANDLE h;
    ~EventCloser() { CloseHandle(h); }
  } event_closer{event};
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD written = 0;
  if (!end->Write(in_buffer, in_size, &written, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return FALSE;
    if (!GetOverlappedResult(pipe, &ov, &written, TRUE)) return FALSE;
  }
  DWORD wait_ms = INFINITE;
  if (deadline >= 0) {
    int64_t l = deadline - NowMs();
    wait_ms = l > 0 ? static_cast<DWORD>(l) : 0;
  }
  // Bounded by the caller's time-out (see the header).
  DWORD got = 0;
  BOOL ok = end->ReadWithin(out_buffer, out_size, &got, wait_ms);
  if (bytes_read) *bytes_read = got;
  return ok;
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG client_pid) {
  auto end = LookupPipeEnd(pipe);
  if (!end || !end->is_server()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  pid_t pid = 0;
  if (!end->PeerCredentials(&pid, nullptr)) return FALSE;
  if (client_pid) *client_pid = static_cast<ULONG>(pid);
  return TRUE;
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG server_pid) {
  auto end = LookupPipeEnd(pipe);
  if (!end || end->is_server()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  pid_t pid = 0;
  if (!end->PeerCredentials(&pid, nullptr)) return FALSE;
  if (server_pid) *server_pid = static_cast<ULONG>(pid);
  return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available,
                   LPDWORD left) {
  auto end = LookupPipeEnd(pipe);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return end->Peek(buffer, size, read, available, left);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
  if (!ov || !bytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  (void)file;
  if (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == ERROR_IO_PENDING) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (!ov->hEvent) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The caller asked to wait without limit; the event is set when the
    // operation completes (closing its handle completes it).
    while (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == ERROR_IO_PENDING) {
      if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
    }
  }
  *bytes = static_cast<DWORD>(ov->InternalHigh);
  DWORD error = static_cast<DWORD>(ov->Internal);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
