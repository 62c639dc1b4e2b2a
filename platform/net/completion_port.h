// I/O completion ports.
//
// A completion port is a kernel object in the process handle table holding a
// FIFO queue of completion packets {bytes, key, OVERLAPPED*, status}. Objects
// that do overlapped I/O (sockets today) are associated with one port and a
// completion key; every overlapped operation they finish becomes one packet on
// that port, in the order the operations finished. Any number of threads may
// wait on one port; each packet goes to exactly one waiter.
//
// Threads: every function here may be called from any thread. The port's queue
// is guarded by one mutex per port (nearly a leaf lock: only the reactor's
// registration lock is taken under it, when the first socket joins; so I/O
// objects may push packets while holding their own lock).
//
// Waiting: the threads blocked on a port wait on the port's own epoll set,
// which watches the descriptors of the sockets associated with it and an
// eventfd that posted packets ring. A readiness report wakes one waiter; it
// performs the socket's transfers itself (pushing their packets without
// ringing) and then takes a packet, usually the one it produced. So an
// operation that had to wait costs one wake-up, as on the kernel's own queue,
// and an operation that finishes at once on the issuing thread costs none
// (with FILE_SKIP_COMPLETION_PORT_ON_SUCCESS no packet at all). A waiter that
// leaves packets behind rings for the next one. While no thread waits on the
// port, the process's reactor watches the port's set (one-shot, armed by the
// last waiter that leaves), so that operations complete, set their events
// and queue their packets as they finish even when nobody collects them yet.
//
// Deliberate differences from Windows:
//   - The concurrency value is recorded but not enforced: the kernel cannot
//     tell us when a released thread blocks, so every waiting thread may be
//     released while packets are queued. Waiters are not released in LIFO
//     order.
//   - Closing any handle of a port closes the port (DuplicateHandle of a port
//     is not meaningful here); waiters then return FALSE with
//     ERROR_ABANDONED_WAIT_0 as on Windows, and packets of I/O that finishes
//     later are dropped.
//   - OVERLAPPED.Internal holds the Win32 error code of the operation
//     (ERROR_IO_PENDING while it runs, 0 on success) instead of an NTSTATUS;
//     InternalHigh holds the bytes transferred.
//   - Only kernel objects that implement IoCompletionTarget (sockets) can be
//     associated; other handles fail with ERROR_INVALID_HANDLE.
//   - Alertable waits are not supported (there are no APCs); the flag of
//     GetQueuedCompletionStatusEx is ignored.
#pragma once

#include <memory>

#include "platform/base/handle_table.h"
#include "platform/net/reactor.h"
#include "platform/base/types.h"

struct OVERLAPPED_ENTRY {
  ULONG_PTR lpCompletionKey;
  LPOVERLAPPED lpOverlapped;
  ULONG_PTR Internal;
  DWORD dwNumberOfBytesTransferred;
};
using LPOVERLAPPED_ENTRY = OVERLAPPED_ENTRY*;

#define FILE_SKIP_COMPLETION_PORT_ON_SUCCESS 0x1
#define FILE_SKIP_SET_EVENT_ON_HANDLE 0x2

// FileHandle INVALID_HANDLE_VALUE creates a port (ExistingCompletionPort must
// be null). A socket handle with ExistingCompletionPort null creates a port
// and associates the socket with it; with a port, associates the socket with
// that port and returns it. A second association of the same object fails
// with ERROR_INVALID_PARAMETER.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads);

// Dequeues one packet. TRUE for a successful operation. FALSE with the packet's
// bytes, key and OVERLAPPED and the operation's Win32 error as last error when
// the operation failed. FALSE with *lpOverlapped null and WAIT_TIMEOUT on
// time-out, ERROR_ABANDONED_WAIT_0 when the port was closed during the wait.
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               ULONG_PTR* lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds);

// Dequeues up to ulCount packets (at least one unless it fails). Failed
// operations are returned like successful ones, with their Win32 error code in
// Internal. FALSE with WAIT_TIMEOUT on time-out.
BOOL GetQueuedCompletionStatusEx(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries,
                                 ULONG ulCount, PULONG ulNumEntriesRemoved, DWORD dwMilliseconds,
                                 BOOL fAlertable);

// Queues a successful packet with the given values (FIFO with all others).
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);

// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: an operation that succeeds at once
// (the call returns success) queues no packet. FILE_SKIP_SET_EVENT_ON_HANDLE is
// accepted (there is no handle event to skip).
BOOL SetFileCompletionNotificationModes(HANDLE FileHandle, UCHAR Flags);

// Cancels the pending overlapped operations of `hFile` that the calling thread
// started; each completes with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE hFile);
// Cancels every pending operation of `hFile` (lpOverlapped null) or the one
// with that OVERLAPPED; FALSE with ERROR_NOT_FOUND when nothing was pending.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

namespace zyl::platform {

struct CompletionPacket {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  DWORD error = 0;  // Win32 code; 0 = success
};

class CompletionPort : public KernelObject,
                       public ReadinessHandler,
                       public std::enable_shared_from_this<CompletionPort> {
 public:
  explicit CompletionPort(DWORD concurrency);
  ~CompletionPort() override;
  ObjectType type() const override { return ObjectType::kCompletionPort; }
  void OnHandleClosed() override { Close(); }

  // Queues a packet; false when the port is closed (the packet is dropped).
  bool Push(const CompletionPacket& packet);
  // Waits up to `timeout_ms` (INFINITE: no limit) and takes up to `max`
  // packets. Returns the number taken; 0 with *error = WAIT_TIMEOUT or
  // ERROR_ABANDONED_WAIT_0.
  size_t Pop(CompletionPacket* out, size_t max, DWORD timeout_ms, DWORD* error);
  void Close();
  DWORD concurrency() const { return concurrency_; }
  // Threads blocked in Pop right now (for diagnosis and tests).
  size_t waiters() const;
  // The readiness of the sockets associated with this port, gathered by the
  // threads waiting on it.
  ReadinessSet& readiness() { return readiness_; }
  // Called when a socket joins the port's set: from then on the reactor
  // stands in while no thread waits.
  void WatchFromReactor();
  // The reactor's report that the port's set is ready while it was armed.
  void OnReady(uint32_t epoll_events) override;

 private:
  // Wakes one waiter (writes the eventfd).
  void Ring();
  // Arms the reactor's one-shot watch when no thread waits (port lock held
  // by the caller through `guard`); returns whether to call Modify.
  bool ArmLocked();
  void SetReactorEvents(uint32_t events);

  struct State;
  std::unique_ptr<State> state_;
  DWORD concurrency_;
  ReadinessSet readiness_;
  int wake_fd_ = -1;
  uint64_t reactor_registration_ = 0;  // port lock
  bool armed_ = false;                 // port lock: the reactor's watch is armed
};

// Implemented by kernel objects that can do overlapped I/O through a port.
class IoCompletionTarget {
 public:
  // Associates the object with `port` and `key`; false with the last error set
  // (ERROR_INVALID_PARAMETER when it already has a port).
  virtual bool AssociatePort(std::shared_ptr<CompletionPort> port, ULONG_PTR key) = 0;
  virtual bool SetNotificationModes(UCHAR flags) = 0;
  // Cancels pending operations: all of them, those of the calling thread
  // (`this_thread_only`) or the one with `overlapped`. Returns how many.
  virtual size_t CancelPending(bool this_thread_only, OVERLAPPED* overlapped) = 0;

 protected:
  ~IoCompletionTarget() = default;
};

}  // namespace zyl::platform
