// The kernel object behind a SOCKET.
//
// Owns one non-blocking Linux socket descriptor (blocking Winsock calls wait
// with poll outside the object's lock), the queues of pending overlapped
// receives and sends, the completion port association, and the WSAEventSelect
// state. The handle table owns the object; the readiness set that watches
// its descriptor (its port's, or the reactor's) holds it weakly.
//
// Threads: any thread may call any member. `lock_` guards the descriptor and
// all state. Overlapped transfers run outside the lock, one thread per
// direction at a time (`Direction::busy`), so a send never waits for a
// receive on the same socket, nor the other way round; while a direction is
// busy, new operations of that direction queue behind it and the busy
// thread runs them before it lets go. A thread that uses the descriptor
// outside the lock is counted in `users_`: closing then shuts the descriptor
// down and leaves the close to the last of them (so its number cannot be
// reused while a transfer or poll still names it). Lock order: socket lock,
// then the port's queue lock (completion packets are pushed under the
// socket lock so that they reach the port in the order the operations of
// each direction finished); socket lock, then `modify_lock_`.
//
// Re-arming the registration when a receive or send has to wait is a system
// call; the receive and send paths make it after they let go of the lock, so
// that the other direction's thread does not wait for it. Each change is
// numbered under the lock and made under `modify_lock_` only when no later
// one was made already: the events computed last win, whatever order the
// threads reach the kernel in.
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
  // Posts each selected network event to the queue of thread `thread_id`
  // as `message` (wParam `handle`, lParam WSAMAKESELECTREPLY); events 0
  // ends it. Replaces an event selection, as that replaces this one.
  int AsyncSelect(SOCKET handle, DWORD thread_id, UINT message, LONG events);
  // The kernel's count of datagrams this socket dropped for want of buffer
  // space, as of the last datagram received with its source.
  DWORD DroppedDatagrams();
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
  // The overlapped operations of one direction.
  struct Direction {
    std::deque<Op> queue;        // waiting, in the order they were issued
    bool busy = false;           // a thread transfers outside the lock
    OVERLAPPED* inflight = nullptr;  // the operation it transfers
    bool inflight_cancelled = false;
    uint64_t reports = 0;        // readiness reports of this direction so far
    // `reports` as it was when a read last found a stream socket empty (it
    // returned less than it asked for); while it still equals `reports`, no
    // byte has come since and a read now would find none.
    uint64_t drained_at = ~uint64_t{0};
    // A report of this direction said the stream ended or failed.
    bool end_reported = false;
    // Receives only: a stream socket received through a port stays
    // registered for arrivals between its receives (`persistent`) until
    // arrivals that find no receive waiting use up `idle_credit`, which its
    // receives build up; it is then one-shot again for `oneshot_left`
    // receives, `backoff` doubling each time persistence ends early (see
    // NoteIdleArrivalLocked).
    bool persistent = false;
    uint32_t oneshot_left = 0;
    uint32_t backoff = 0;
    uint32_t persistent_receives = 0;  // of the present persistent phase
    uint32_t idle_credit = 0;
  };

  bool EnsureRegisteredLocked();
  // One transfer attempt on `fd` without touching any state (no lock needed).
  static Step Transfer(int fd, int type, bool send, Op& op, int* err);
  // Checks the sticky state, transfers under the lock, records a broken
  // connection.
  Step TryRecvLocked(Op& op, int* err);
  Step TrySendLocked(Op& op, int* err);
  // The state that stops a transfer before it starts (0: none).
  int PrecheckLocked(bool send) const;
  void CompleteLocked(OVERLAPPED* ov, const std::shared_ptr<WsaEvent>& event, DWORD error,
                      DWORD bytes);
  // Runs `first` (an operation issued just now, or null) and then the queue
  // of direction `d`, transferring outside the lock, until an operation has
  // to wait or the queue is empty. Requires !d.busy. Returns what became of
  // `first`: kDone (completed at once; *first_bytes), kFailed (not started:
  // *first_err), or kWouldBlock (queued or completed through the port).
  Step RunLocked(std::unique_lock<std::mutex>& guard, Direction& d, bool send, Op* first,
                 int* first_err, DWORD* first_bytes);
  // The readiness worth a report: the directions with queued operations,
  // one-shot (everything, for good, while events are selected; arrivals for
  // good while receives are persistent and no send waits).
  uint32_t WantedLocked() const;
  // A registration change decided under the lock and made after it.
  struct PendingRearm {
    uint64_t number = 0;  // 0: nothing to change
    int fd = -1;
    uint64_t registration = 0;
    uint32_t events = 0;
    ReadinessSet* watcher = nullptr;
  };
  // Enables the registration for what the queued operations need when it
  // does not already watch for it: at once, or into *later for Rearm().
  void ArmLocked(PendingRearm* later = nullptr);
  // Makes a change that ArmLocked left for after the lock; call without it.
  void Rearm(const PendingRearm& change);
  // Changes the registration's events now, numbered as the deferred ones.
  void ModifyLocked(uint32_t events);
  // Deferred changes numbered before this call are not made any more (the
  // registration or its descriptor is going away).
  void DropRearmsLocked();
  // After a report on a persistent registration left by an event selection
  // that ended: turns it into the one-shot one the queued operations need.
  void DisarmIdleLocked();
  // An overlapped receive issued; an arrival reported while no receive waits
  // or runs.
  void NoteReceiveLocked();
  void NoteIdleArrivalLocked();
  // Closes the descriptor once the socket is closed and no thread uses it.
  void LeaveDescriptorLocked();
  // Blocks outside the lock until the descriptor reports `events` or the
  // time-out passes; re-takes the lock. WSA code or 0.
  int WaitLocked(std::unique_lock<std::mutex>& guard, short events, DWORD timeout_ms);
  void PollSelectLocked();
  // Watches the descriptor for the selection just set (none: nothing).
  int StartSelectLocked();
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
  int users_ = 0;            // threads using the descriptor outside the lock
  int hard_error_ = 0;       // errno that broke the connection; sticky
  DWORD recv_timeout_ = 0;   // ms, 0 = none
  DWORD send_timeout_ = 0;
  uint64_t registration_ = 0;
  uint64_t rearms_numbered_ = 0;        // under lock_
  std::mutex modify_lock_;
  uint64_t rearm_made_ = 0;             // under modify_lock_: the newest number made or dropped
  // The events registration_ watches; 0 once a one-shot registration has
  // reported (the kernel disabled it until the next Modify).
  uint32_t armed_ = 0;
  ReadinessSet* watcher_ = nullptr;  // the set of registration_ (the port's or the reactor's)
  std::shared_ptr<CompletionPort> port_;
  ULONG_PTR key_ = 0;
  bool skip_on_success_ = false;
  Direction in_;
  Direction out_;
  std::shared_ptr<WsaEvent> select_event_;
  // Asynchronous selection: the thread, message and handle of the posts.
  DWORD async_thread_ = 0;
  UINT async_message_ = 0;
  SOCKET async_handle_ = 0;
  DWORD dropped_ = 0;
  // The receive buffer size last set on a datagram socket (SO_RCVBUF), as
  // asked for: the kernel is given more (SetOption); -1 while none was set.
  int datagram_rcvbuf_ = -1;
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
