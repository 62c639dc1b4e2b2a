// The kernel object behind a pipe handle (internal to the pipe area): one
// server instance or one client end (named_pipe.h describes the design).
//
// The handle table owns it; the reactor holds it weakly through two small
// watchers (listening socket, connection; the connection from the first
// operation that has to wait, so that a connection whose calls all finish
// at once costs no reactor wake-ups in the kernel). A blocking write that
// the socket takes at once finishes in the call without a completion.
// `lock_` guards all state and every use of the descriptors but one: a
// blocking read that finds nothing queued before it waits in the kernel's
// receive on the connection itself, outside the lock (one system call per
// message). Such a read is registered in
// `direct_reads_` with the descriptor it uses; dropping the connection shuts
// the socket down, which ends the receive at once, and leaves the closing of
// a descriptor still in use to the last reader that leaves it, so that no
// descriptor number is reused under a reader. The caller of Read holds a
// reference to the object for the call. Cancelling marks the read; it sees
// the mark when its receive returns (the receive time-out of the connection,
// kReceiveSliceMs, bounds that), and a message it took meanwhile is held for
// the next read. Completions fill the OVERLAPPED and set its event under the
// lock, in the order the operations finished. Nothing else is locked while
// `lock_` is held but the event's record lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/base/types.h"
#include "platform/kernel/synchronous_io.h"
#include "platform/net/completion_port.h"

namespace zyl::platform {

class SyncObject;

class PipeEnd : public KernelObject,
                public IoCompletionTarget,
                public SynchronousIo,
                public std::enable_shared_from_this<PipeEnd> {
 public:
  struct ServerSettings {
    DWORD direction = 3;  // PIPE_ACCESS_*
    bool message_type = true;
    bool message_read = true;
    DWORD timeout_ms = 50;
    DWORD buffer_size = 0;
  };

  // A server instance listening on `listen_fd`, bound as `file` in `dirfd`
  // (both owned from now on). Starts accepting at once.
  static std::shared_ptr<PipeEnd> NewServer(int dirfd, int listen_fd, std::string file,
                                            uint64_t seq, const ServerSettings& settings,
                                            bool overlapped);
  // A client end on the connected socket `fd` (owned from now on).
  static std::shared_ptr<PipeEnd> NewClient(int fd, bool can_read, bool can_write, bool overlapped);
  ~PipeEnd() override;

  ObjectType type() const override { return ObjectType::kFile; }
  void OnHandleClosed() override { Close(); }
  // CancelIo / CancelIoEx: the matching pending operations complete with
  // ERROR_OPERATION_ABORTED. Pipes cannot be associated with a completion
  // port (ERROR_NOT_SUPPORTED).
  size_t CancelPending(bool this_thread_only, OVERLAPPED* overlapped) override;
  bool AssociatePort(std::shared_ptr<CompletionPort>, ULONG_PTR) override;
  bool SetNotificationModes(UCHAR) override;
  // CancelSynchronousIo: the blocking calls of thread `tid` complete with
  // ERROR_OPERATION_ABORTED.
  bool CancelSynchronous(int tid) override;

  // Each behaves as the Win32 function of the same purpose.
  BOOL Read(void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov);
  // A blocking read (whatever the handle's flags) that gives up after
  // `timeout_ms` (INFINITE: no limit) with ERROR_SEM_TIMEOUT.
  BOOL ReadWithin(void* buffer, DWORD size, DWORD* bytes, DWORD timeout_ms);
  BOOL Write(const void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov);
  BOOL Connect(OVERLAPPED* ov);
  BOOL Disconnect();
  BOOL SetReadMode(DWORD mode);
  BOOL Peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left);
  bool PeerCredentials(pid_t* pid, uid_t* uid);
  bool is_server() const { return server_; }
  void Close();

  // Reactor callbacks (through the watchers).
  void OnListenerReady();
  void OnConnectionReady();

 private:
  // kDisconnected: after DisconnectNamedPipe, until ConnectNamedPipe listens
  // again (clients are answered "busy" meanwhile).
  enum class State { kListening, kConnected, kBroken, kDisconnected, kClosed };
  enum class OpKind { kRead, kWrite, kConnect };
  struct Op {
    OpKind kind;
    OVERLAPPED* ov = nullptr;
    char* buffer = nullptr;
    const char* data = nullptr;
    DWORD size = 0;
    std::shared_ptr<SyncObject> event;
    int tid = 0;            // the thread that started it
    bool blocking = false;  // its thread waits for it in the call
  };
  // A blocking read waiting in the kernel's receive (on its thread's stack).
  struct DirectRead {
    int tid = 0;
    int fd = -1;             // the connection it receives on
    DWORD ended = 0;         // set when the connection was dropped: its error
    bool cancelled = false;  // CancelIo(Ex) or CancelSynchronousIo
  };
  enum class Step { kDone, kWouldBlock };
  class Watcher;

  PipeEnd(bool server, bool overlapped);
  // Runs `op` at once or queues it; returns the call's BOOL with the last
  // error set. Blocking calls wait here for the completion, up to
  // `timeout_ms` (ERROR_SEM_TIMEOUT).
  BOOL Start(Op op, DWORD* bytes, DWORD timeout_ms = INFINITE);
  // Read and ReadWithin: checks the arguments and starts the read, blocking
  // (up to `timeout_ms`) or overlapped.
  BOOL StartRead(void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov, DWORD timeout_ms);
  // A blocking read: from what is held, in the kernel's receive (nothing
  // queued before it) or queued behind earlier reads.
  BOOL ReadBlocking(Op op, DWORD* bytes, DWORD timeout_ms);
  // Receives one record from `fd` (recv flags `flags`): its tag into *tag,
  // the message's first `size` bytes into `buffer`, and *rest pointing at the
  // rest, inside `spill` (room for the largest record). recv's result (the
  // record's length with its tag) and errno. A record as short as the last
  // one on this end (a few KiB) is received whole into `spill` and
  // copied out, which costs less than a scattered receive; a longer one is
  // scattered by the kernel. Any thread, with or without the lock.
  ssize_t ReceiveRecord(int fd, int flags, char* tag, char* buffer, DWORD size, char* spill,
                        const char** rest);
  // The end of a direct read whose receive returned `received` (errno
  // `receive_error`), with the message's bytes in op.buffer and from
  // `rest` on; the Win32 code. Leaves the read registered.
  DWORD FinishDirectReadLocked(DirectRead& direct, Op& op, ssize_t received, int receive_error,
                               const char* rest, DWORD* bytes);
  // Hands the front of `held_` to `op`.
  void TakeHeldLocked(Op& op, DWORD* error, DWORD* bytes);
  Step TryReadLocked(Op& op, DWORD* error, DWORD* bytes);
  Step TryWriteLocked(Op& op, DWORD* error, DWORD* bytes);
  void CompleteLocked(Op& op, DWORD error, DWORD bytes);
  // Completes the queued operations that can finish now.
  void DrainLocked();
  void AcceptLocked();
  bool WatchConnectionLocked();
  // Adds or drops room to write among the connection's watched events.
  void WatchOutputLocked(bool watch);
  // Sets the connection's watched events after the flags below.
  void UpdateWatchLocked();
  void DropConnectionLocked(DWORD error);
  void RenameLocked(char state);
  void FailAllLocked(DWORD error);

  std::mutex lock_;
  const bool server_;
  const bool overlapped_;
  State state_ = State::kListening;
  bool can_read_ = true;
  bool can_write_ = true;
  bool message_read_ = false;
  // Server instance.
  int dirfd_ = -1;
  int listen_fd_ = -1;
  std::string file_;
  uint64_t seq_ = 0;
  ServerSettings settings_;
  uint64_t listen_registration_ = 0;
  std::shared_ptr<Watcher> listen_watcher_;
  bool connection_consumed_ = false;  // a ConnectNamedPipe saw the client
  // Connection.
  int fd_ = -1;
  uint64_t registration_ = 0;
  bool watching_output_ = false;
  // Input is left to direct reads while no read is queued for the reactor
  // (a report per message would wake the reactor for nothing).
  bool watching_input_ = true;
  std::shared_ptr<Watcher> watcher_;
  // What the next reads get before anything from the socket, in order: the
  // rest of a message longer than the last read (at the front), messages a
  // cancelled direct read had taken.
  std::deque<std::vector<char>> held_;
  // Whether the last record received was short (ReceiveRecord).
  std::atomic<bool> small_records_{true};
  std::unique_ptr<char[]> overflow_;  // the receives made under the lock
  std::vector<DirectRead*> direct_reads_;
  std::vector<std::unique_ptr<char[]>> spare_overflows_;  // for direct reads
  std::vector<int> retired_fds_;                          // dropped, still used by a direct read
  std::deque<Op> reads_;
  std::deque<Op> writes_;
  std::deque<Op> connects_;
};

// The pipe end behind `handle`, or null (no error set).
std::shared_ptr<PipeEnd> LookupPipeEnd(HANDLE handle);

// Record tags on a connection: the first byte of every record.
inline constexpr char kTagAccepted = 'A';
inline constexpr char kTagBusy = 'B';
inline constexpr char kTagData = 'D';

// How long a direct read waits in the kernel before it looks whether it was
// cancelled (the connection's receive time-out).
inline constexpr DWORD kReceiveSliceMs = 50;

// Readies a new connection socket: buffer room for the largest message,
// blocking receives (every other call on it says MSG_DONTWAIT) with the
// receive time-out kReceiveSliceMs.
void PrepareConnection(int fd);

}  // namespace zyl::platform
