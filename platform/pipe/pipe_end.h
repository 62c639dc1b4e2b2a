// The kernel object behind a pipe handle (internal to the pipe area): one
// server instance or one client end (named_pipe.h describes the design).
//
// The handle table owns it; the reactor holds it weakly through two small
// watchers (listening socket, connection). `lock_` guards all state and every
// use of the descriptors, so closing never races a transfer on a reused
// descriptor number. Completions fill the OVERLAPPED and set its event under
// the lock, in the order the operations finished. Nothing else is locked
// while `lock_` is held but the event's record lock.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/base/types.h"
#include "platform/net/completion_port.h"

namespace zyl::platform {

class SyncObject;

class PipeEnd : public KernelObject,
                public IoCompletionTarget,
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

  // Each behaves as the Win32 function of the same purpose.
  BOOL Read(void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov);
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
    std::thread::id thread;
  };
  enum class Step { kDone, kWouldBlock };
  class Watcher;

  PipeEnd(bool server, bool overlapped);
  // Runs `op` at once or queues it; returns the call's BOOL with the last
  // error set. Blocking handles wait here for the completion.
  BOOL Start(Op op, DWORD* bytes);
  Step TryReadLocked(Op& op, DWORD* error, DWORD* bytes);
  Step TryWriteLocked(Op& op, DWORD* error, DWORD* bytes);
  void CompleteLocked(Op& op, DWORD error, DWORD bytes);
  // Completes the queued operations that can finish now (reads only when
  // `reads`).
  void DrainLocked(bool reads = true);
  void AcceptLocked();
  bool WatchConnectionLocked();
  // Adds or drops room to write among the connection's watched events.
  void WatchOutputLocked(bool watch);
  // Sets the connection's watched events after the flags below.
  void UpdateWatchLocked();
  // A blocking read that is pending: waits on the socket itself until the
  // read is completed (by this thread or any other).
  void WaitForInputDirectly(const OVERLAPPED& own);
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
  bool watching_input_ = true;
  bool direct_reader_ = false;  // a blocking read polls the socket itself
  std::shared_ptr<Watcher> watcher_;
  std::vector<char> remainder_;  // rest of a message longer than the last read
  std::unique_ptr<char[]> overflow_;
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

// Gives a new connection socket the buffer room for the largest message.
void SizeConnectionBuffers(int fd);

}  // namespace zyl::platform
