// One stream connection between two object exporters: the frames of
// wire.h in both directions, and the calls waiting for their answers.
//
// An outgoing connection (made by this process to another's exporter)
// carries this process's requests and their answers; an incoming one the
// other process's requests. The peer's identity is taken from the kernel
// (SO_PEERCRED) when the connection is made.
//
// Ownership: shared (std::shared_ptr) by the exporter's tables, the thread
// that reads or watches the connection, and the calls running over it; the
// socket is closed with the last owner. Threads: any thread may Send (one
// mutex orders whole frames), Call, or Begin calls and later Await and
// Collect their answers (several calls on the wire at once, matched to
// their answers by call id). On an incoming connection one reader
// thread at a time calls ReadFrame. On an outgoing one the callers receive the
// answers themselves, one at a time (reading_, under mu_), and one thread
// in WatchAnswers waits for the end. Fail cuts the connection: waiting
// calls end with RPC_E_DISCONNECTED.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/unknown.h"
#include "platform/remoting/wire.h"

namespace zyl::platform::remoting {

// One trace line on stderr: what went wrong and the value that explains it.
void TraceRemoting(const char* what, int detail);

class Connection {
 public:
  Connection(int fd, bool outgoing, std::string endpoint);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ucred& peer() const { return peer_; }
  bool outgoing() const { return outgoing_; }
  // The exporter this outgoing connection goes to.
  const std::string& endpoint() const { return endpoint_; }
  bool dead();

  // Runs once, on the thread that ends the connection first (a caller that
  // met the hang-up while receiving its answer, the watching thread, or a
  // failed send), before any waiting call learns of the end. Set before the
  // connection is used.
  void OnEnd(std::function<void()> ended) { ended_ = std::move(ended); }

  // Writes a frame (after the answers held back, if any); false when the
  // socket refused it.
  bool Send(std::uint16_t type, std::uint64_t id, const std::string& body);
  // Incoming connections: keeps an answer frame back, to go with the next
  // frame written or FlushHeld, so that the answers of calls read together
  // go out together.
  void Hold(std::uint16_t type, std::uint64_t id, const std::string& body);
  // Writes the answers held back; false when the socket refused them.
  bool FlushHeld();
  // Writes frames made by Begin into `frames`; false when the socket
  // refused them (the caller then ends the connection).
  bool SendFrames(const std::string& frames);

  // A request on its way: its answer, once come. Owned by the caller of
  // Begin, registered with the connection until Collect. `cv` is woken when
  // the answer comes or the connection ends (calls waited for together
  // share one).
  struct Pending {
    bool done = false;  // guarded by mu_
    std::string body;   // guarded by mu_
    std::condition_variable own_cv;
    std::condition_variable* cv = &own_cv;
  };
  // Sends a request without waiting for its answer and registers `pending`
  // for it: its call id, 0 when the connection has ended (nothing sent).
  // A failed send ends the connection (Collect then answers
  // RPC_E_DISCONNECTED). With `frames` the frame is added there instead,
  // for the caller to write with others (SendFrames).
  std::uint64_t Begin(std::uint16_t type, const std::string& body, Pending* pending,
                      std::string* frames = nullptr);
  // Waits until `done()` holds (asked with the connection's lock held,
  // after each frame) or the connection has ended, receiving frames itself
  // when no other thread does, as Call does; `cv` is the condition the
  // awaited calls' Pending wake. An STA caller pumps its COM calls meanwhile.
  void Await(std::condition_variable* cv, const std::function<bool()>& done);
  // Unregisters call `id` and takes its answer; RPC_E_DISCONNECTED when it
  // did not come (the connection ended first or is ending). Once per Begin.
  HRESULT Collect(std::uint64_t id, Pending* pending, std::string* answer);
  // Sends a request and waits for its answer: as long as the call runs on
  // the other side, which only the end of the connection cuts short. An
  // STA caller pumps its COM calls meanwhile. RPC_E_DISCONNECTED when the
  // connection closes first.
  HRESULT Call(std::uint16_t type, const std::string& body, std::string* answer);
  // The answer to call `id` (ignored when nobody waits for it).
  void Answer(std::uint64_t id, std::string body);
  void Fail();
  // Outgoing connections: waits until the connection ends, takes the
  // answers that were still on the way, then fails it. Run by one thread.
  void WatchAnswers();
  // The next frame; false at the end or on a header that is not ours, too
  // long, or of the wrong direction (the caller then drops the connection).
  // Reads from the socket as much as has arrived, up to kReadChunk, so that
  // frames that came together are taken with one system call.
  bool ReadFrame(FrameHeader* h, std::string* body);
  // Whether bytes that have arrived wait to be read (a next frame begun).
  // The reading thread only, as HasReadFrame.
  bool HasWaitingBytes();
  // Whether a whole frame has been read from the socket and waits.
  bool HasReadFrame() const;

  static constexpr size_t kReadChunk = 16 * 1024;

 private:
  // With mu_ held, after a receiving caller got its own answer: wakes one
  // other caller still waiting (on another condition than `self`), to
  // receive in its place.
  void HandReadingOnLocked(const std::condition_variable* self);
  // Receives one frame and hands the answer to its caller; waits
  // `timeout_ms` for it to begin (-1: until it comes). False when the
  // connection has ended or sent what is not ours.
  bool ReceiveOne(int timeout_ms);

  // Writes `parts` whole (write_mu_ held).
  bool WriteLocked(iovec* parts, int count);
  // Takes `n` bytes of what was read, reading on as needed.
  bool Take(void* p, size_t n);

  const int fd_;
  const bool outgoing_;
  const std::string endpoint_;
  ucred peer_{};
  std::mutex write_mu_;
  std::string held_;  // answer frames kept back (Hold); guarded by write_mu_
  // Bytes read from the socket and not yet taken, from in_at_: the reading
  // thread's alone (one at a time, handed over as the socket is).
  std::string in_;
  size_t in_at_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;  // WatchAnswers waits on it for the socket
  std::function<void()> ended_;
  std::once_flag ended_once_;
  bool dead_ = false;                           // guarded by mu_
  bool reading_ = false;                        // a thread receives; guarded by mu_
  std::uint64_t next_id_ = 1;                   // guarded by mu_
  std::map<std::uint64_t, Pending*> pending_;  // guarded by mu_
};

}  // namespace zyl::platform::remoting
