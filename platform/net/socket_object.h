// The kernel object behind a SOCKET.
//
// Owns one non-blocking Linux socket descriptor (blocking Winsock calls wait
// with poll outside the object's lock), the queues of pending overlapped
// receives and sends, the completion port association, and the WSAEventSelect
// state. The handle table owns the object; the readiness set that watches
// its descriptor (its port's, or the reactor's) holds it weakly.
//
// Threads: any thread may call any member. `lock_` guards the descriptor and
// all state; the descriptor is used only under it (so closing never races a
// transfer on a reused descriptor number). Lock order: socket lock, then the
// port's queue lock (completion packets are pushed under the socket lock so
// that they reach the port in the order the operations finished). Closing
// while threads are blocked in poll on the descriptor shuts it down and
// leaves the close to the last of them (see Close).
//
// End of stream: a receive with buffer space completes with 0 bytes at end of
// stream; a zero-byte receive completes with 0 bytes when data can be read or
// the stream ended, so the caller learns of the end from its next real read.
#pragma once

#include <sys/socket.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/completion_port.h"
#include "platform/net/reactor.h"
#include "platform/net/winsock.h"

namespace zyl::platform {

class WsaEvent;

class Socket : public KernelObject,
               public IoCompletionTarget,
               public ReadinessHandler,
               public std::enable_shared_from_this<Socket> {
 public:
  // Takes ownership of `fd` (already non-blocking and close-on-exec).
  Socket(int fd, int type, bool connected = false);
  ~Socket() override;
  ObjectType type() const override { return ObjectType::kSocket; }
  void OnHandleClosed() override { Close(); }

  bool AssociatePort(std::shared_ptr<CompletionPort> port, ULONG_PTR key) override;
  bool SetNotificationModes(UCHAR flags) override;
  size_t CancelPending(bool this_thread_only, OVERLAPPED* overlapped) override;
  void OnReady(uint32_t epoll_events) override;

  // Each returns 0 (or a count) on success, SOCKET_ERROR with the WSA code as
  // last error on failure, as the Winsock function of the same purpose.
  int Bind(const sockaddr* name, int namelen);
  int Listen(int backlog);
  SOCKET Accept(sockaddr* addr, int* addrlen, LPCONDITIONPROC condition, DWORD_PTR data);
  int Connect(const sockaddr* name, int namelen);
  int Recv(const WSABUF* buffers, DWORD count, DWORD* bytes, DWORD* flags, OVERLAPPED* ov,
           sockaddr* from = nullptr, int* fromlen = nullptr);
  int Send(const WSABUF* buffers, DWORD count, DWORD* bytes, DWORD flags, OVERLAPPED* ov,
           const sockaddr* to = nullptr, int tolen = 0);
  int Shutdown(int how);
  int SetOption(int level, int name, const char* value, int length);
  int GetOption(int level, int name, char* value, int* length);
  int Ioctl(LONG command, ULONG* argument);
  int SetKeepAlive(const tcp_keepalive& values);
  int GetName(sockaddr* name, int* namelen, bool peer);
  int EventSelect(std::shared_ptr<WsaEvent> event, LONG events);
  int EnumNetworkEvents(std::shared_ptr<WsaEvent> event, WSANETWORKEVENTS* out);
  // Queues the completion of an operation that finished at once outside the
  // transfer paths (overlapped WSAIoctl).
  void CompleteImmediately(OVERLAPPED* ov, DWORD bytes);
  void Close();

 private:
  struct Op {
    OVERLAPPED* ov = nullptr;
    std::vector<iovec> iov;
    size_t first = 0;  // first iovec not yet fully sent
    size_t done = 0;   // bytes transferred so far
    size_t total = 0;
    int flags = 0;
    std::thread::id thread;
    // The event OVERLAPPED.hEvent named when the operation started: its
    // handle may be closed (and its value reused) before the completion.
    std::shared_ptr<WsaEvent> event;
  };
  enum class Step { kDone, kWouldBlock, kFailed };

  bool EnsureRegisteredLocked();
  Step TryRecvLocked(Op& op, int* err);
  Step TrySendLocked(Op& op, int* err);
  void CompleteLocked(OVERLAPPED* ov, const std::shared_ptr<WsaEvent>& event, DWORD error,
                      DWORD bytes);
  void DrainLocked();
  // Blocks outside the lock until the descriptor reports `events` or the
  // time-out passes; re-takes the lock. WSA code or 0.
  int WaitLocked(std::unique_lock<std::mutex>& guard, short events, DWORD timeout_ms);
  void PollSelectLocked();
  void RecordLocked(LONG events, int error);

  std::mutex lock_;
  int fd_;
  const int type_;
  bool closed_ = false;
  bool user_nonblocking_ = false;
  bool exclusive_ = false;
  bool send_shut_ = false;
  bool listening_ = false;
  bool connecting_ = false;
  bool connected_;           // stream sockets: connected or accepted
  int blocked_ = 0;          // threads waiting in blocking calls
  int hard_error_ = 0;       // errno that broke the connection; sticky
  DWORD recv_timeout_ = 0;   // ms, 0 = none
  DWORD send_timeout_ = 0;
  uint64_t registration_ = 0;
  ReadinessSet* watcher_ = nullptr;  // the set of registration_ (the port's or the reactor's)
  std::shared_ptr<CompletionPort> port_;
  ULONG_PTR key_ = 0;
  bool skip_on_success_ = false;
  std::deque<Op> recvs_;
  std::deque<Op> sends_;
  std::shared_ptr<WsaEvent> select_event_;
  LONG select_mask_ = 0;
  LONG select_armed_ = 0;    // events that may be recorded again
  LONG select_recorded_ = 0;
  int select_errors_[FD_MAX_EVENTS] = {};
};

// The socket behind `s`, or null with WSAENOTSOCK as last error.
std::shared_ptr<Socket> LookupSocket(SOCKET s);
// Wraps a new descriptor in a socket object and a handle; INVALID_SOCKET with
// the last error set when that fails (the descriptor is then closed).
SOCKET NewSocketHandle(int fd, int type, bool connected = false);

}  // namespace zyl::platform
