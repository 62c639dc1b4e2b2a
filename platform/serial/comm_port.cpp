/*
 * Runs a Linux terminal device as a COM port: a non-blocking descriptor, queues of pending reads
 * and writes, one optional comm-event wait, and a thread that polls on their behalf. OpenCommPort
 * finds the device through the registry, locks it, makes it raw and starts the thread. Begin first
 * tries an operation on the calling thread; what cannot finish is queued, and Run finishes it
 * through DrainLocked. Both paths end in CompleteLocked, which fills the OVERLAPPED. The queues,
 * mask and settings are guarded by lock_, which the caller of a method named with Locked must
 * hold; Wake makes the thread look at them again.
 */
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/sync_object.h"
#include "platform/net/completion_port.h"
#include "platform/registry/registry_api.h"
#include "platform/serial/comm_api.h"

namespace zyl::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifndef OPEN_EXISTING
#define OPEN_EXISTING 3u
#endif
#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_OVERLAPPED 0x40000000u
#endif
#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#endif

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING;
constexpr DWORD kCounterEvents = EV_BREAK | EV_ERR;
constexpr DWORD kKnownEvents = EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | kLineEvents | kCounterEvents;
// How often the modem lines, line counters and the output queue are looked
// at while an event of theirs is wanted.
constexpr int kSampleMs = 20;
// How long a line whose far end hung up is left alone between tries.
constexpr int kHangupPauseMs = 100;

constexpr const WCHAR* kSerialMap = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct Speed {
  DWORD baud;
  speed_t code;
};
// Searched in both directions, because a termios speed code need not equal the rate it stands for.
// A rate without a row is refused by SetState: 14400, for instance, has a CBR_ constant but no
// termios code here.
constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// B0 means "not in the table". To termios B0 is a request to hang up, so a caller must reject it
// before it reaches cfsetospeed.
speed_t SpeedCode(DWORD baud) {
  for (const auto& s : kSpeeds)
    if (s.baud == baud) return s.code;
  return B0;
}

DWORD BaudOf(speed_t code) {
  for (const auto& s : kSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

// "COMn" after an optional "\\.\" prefix, any case, n from 1 without leading
// zero; 0 when `name` is no COM port name.
DWORD PortNumber(LPCWSTR name) {
  if (!name) return 0;
  const WCHAR* p = name;
  // The comparisons stop at the first mismatch, so a name shorter than the prefix is not read past
  // its terminator.
  if (p[0] == u'\\' && p[1] == u'\\' && p[2] == u'.' && p[3] == u'\\') p += 4;
  auto upper = [](WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; };
  if (upper(p[0]) != u'C' || upper(p[1]) != u'O' || upper(p[2]) != u'M') return 0;
  p += 3;
  // Refuses both a leading zero and a bare "COM", whose next character is the terminator.
  if (*p < u'1' || *p > u'9') return 0;
  DWORD number = 0;
  for (; *p; ++p) {
    // The bound is tested before the digit is added: 99999 may still grow to 999999, but a seventh
    // digit is refused, so the number cannot overflow and wrap round to a valid port.
    if (*p < u'0' || *p > u'9' || number > 99999) return 0;
    number = number * 10 + static_cast<DWORD>(*p - u'0');
  }
  return number;
}

bool HasReadAccess(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA); }
bool HasWriteAccess(DWORD access) {
  return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}

// The port object behind a handle (see comm_api.h for the design).
class CommPort final : public KernelObject, public IoCompletionTarget {
 public:
  // Takes ownership of `fd`. Whether the device has modem lines and line counters is found by
  // asking for them once; the values read become the baseline against which SampleLocked detects
  // changes.
  CommPort(int fd, bool overlapped, bool can_read, bool can_write)
      : fd_(fd), overlapped_(overlapped), can_read_(can_read), can_write_(can_write) {
    int lines = 0;
    modem_lines_ = ioctl(fd_, TIOCMGET, &lines) == 0;
    last_lines_ = lines;
    serial_icounter_struct counts{};
    counters_ = ioctl(fd_, TIOCGICOUNT, &counts) == 0;
    last_counts_ = counts;
    ReadDefaults();
  }
  ~CommPort() override { Close(); }

  ObjectType type() const override { return ObjectType::kFile; }
  void OnHandleClosed() override { Close(); }
  // Completion ports are refused, so a port's operations report through their OVERLAPPED and event
  // alone.
  bool AssociatePort(std::shared_ptr<CompletionPort>, ULONG_PTR) override {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  bool SetNotificationModes(UCHAR) override {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  size_t CancelPending(bool this_thread_only, OVERLAPPED* overlapped) override;

  bool Start();
  void Close();

  BOOL Read(void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov);
  BOOL Write(const void* data, DWORD size, DWORD* bytes, OVERLAPPED* ov);
  BOOL WaitEvent(DWORD* mask, OVERLAPPED* ov);
  BOOL GetState(DCB* dcb);
  BOOL SetState(const DCB& dcb);
  BOOL GetTimeouts(COMMTIMEOUTS* timeouts);
  BOOL SetTimeouts(const COMMTIMEOUTS& timeouts);
  BOOL SetMask(DWORD mask);
  BOOL GetMask(DWORD* mask);
  BOOL Purge(DWORD flags);
  BOOL Escape(DWORD function);
  BOOL ModemStatus(DWORD* status);
  BOOL ClearError(DWORD* errors, COMSTAT* stat);
  BOOL Flush();
  BOOL Setup(DWORD in_queue, DWORD out_queue);

 private:
  enum class Kind { kRead, kWrite, kWait };
  // One pending operation. It is copied into its queue together with the bytes already moved, so
  // the I/O thread goes on where the calling thread stopped.
  struct Op {
    Kind kind = Kind::kRead;
    // Belongs to the caller on an overlapped handle and to Begin's stack on a blocking one; either
    // way it must outlive the pending operation.
    OVERLAPPED* ov = nullptr;
    // Holds a reference to the event, so that completion can signal it even if the caller has
    // closed its handle meanwhile.
    std::shared_ptr<SyncObject> event;
    // The issuing thread, by which CancelPending picks the operations of one thread.
    std::thread::id thread;
    char* buffer = nullptr;
    const char* data = nullptr;
    DWORD size = 0;
    DWORD done = 0;
    DWORD* mask_out = nullptr;
    bool started = false;  // its time-outs run (it is the first of its queue)
    bool at_once = false;  // read: returns with what is there
    bool first_byte_ends = false;
    DWORD interval_ms = 0;
    // The maximum means no total time-out; DrainLocked then lets it drop out when it takes the
    // minimum.
    Clock::time_point deadline = Clock::time_point::max();
    // Has a meaning only once `done` is above 0, which the interval checks test first.
    Clock::time_point last_byte{};
  };

  // Runs `op` now or queues it; the call's BOOL with the last error set.
  BOOL Begin(Op op, DWORD* bytes);
  // Starts the time-outs of an operation that became the first of its queue.
  void StartLocked(Op& op);
  // Moves `op` on; true with *error set when it is complete.
  bool ProgressLocked(Op& op, DWORD* error);
  bool ReadLocked(Op& op, DWORD* error);
  bool WriteLocked(Op& op, DWORD* error);
  void CompleteLocked(Op& op, DWORD error);
  // Completes what can be completed now; returns the earliest deadline.
  Clock::time_point DrainLocked();
  void RaiseLocked(DWORD events);
  void SampleLocked();
  bool SamplingLocked() const;
  void FailAllLocked(DWORD error);
  void ApplyLinesLocked();
  void ReadDefaults();
  void Wake();
  void Run();

  std::mutex lock_;
  std::condition_variable done_;  // a blocking call's operation completed
  int fd_;
  // An eventfd that is in each poll of the I/O thread, so that Wake can interrupt it.
  int wake_fd_ = -1;
  const bool overlapped_;
  const bool can_read_;
  const bool can_write_;
  bool closed_ = false;
  bool modem_lines_ = false;
  bool framing_dropped_ = false;  // the device keeps no byte size and parity
  bool counters_ = false;
  int last_lines_ = 0;
  serial_icounter_struct last_counts_{};
  DWORD errors_ = 0;  // CE_* since ClearCommError
  // The settings last accepted by SetState. GetState starts from them, because termios has no
  // place for some fields, such as the DTR mode.
  DCB dcb_{};
  COMMTIMEOUTS timeouts_{};
  DWORD mask_ = 0;
  DWORD kept_ = 0;  // events of the mask not yet taken by a wait
  // Set when a write hands bytes to the terminal and cleared when its output queue is seen empty,
  // so EV_TXEMPTY is raised once per burst of output.
  bool watch_tx_empty_ = false;
  // Until this time Run leaves the descriptor out of its poll.
  Clock::time_point hangup_until_{};
  std::list<Op> reads_;
  std::list<Op> writes_;
  std::optional<Op> wait_;
  std::thread thread_;
};

void CommPort::ReadDefaults() {
  dcb_.DCBlength = sizeof(DCB);
  dcb_.fBinary = 1;
  dcb_.fDtrControl = DTR_CONTROL_ENABLE;
  dcb_.fRtsControl = RTS_CONTROL_ENABLE;
  dcb_.fTXContinueOnXoff = 1;
  dcb_.XonChar = 17;
  dcb_.XoffChar = 19;
}

// Kept apart from the constructor because it can fail, and because the thread may use the object
// as soon as it runs. On failure the descriptor is still released by Close through the destructor.
bool CommPort::Start() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The eventfd keeps its count until it is read, so a wake sent before the I/O thread reaches poll
// is not lost: that poll returns at once.
void CommPort::Wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
}

// Stops the port once, whichever of handle close, destructor or failed open comes first; later
// calls return at closed_. The descriptors are closed only after the thread has been joined, as it
// polls them without the lock.
void CommPort::Close() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    closed_ = true;
    FailAllLocked(ERROR_OPERATION_ABORTED);
    // The thread is moved out so that it can be joined after the lock is released. Run needs lock_
    // to see closed_, and joining under it would deadlock.
    thread = std::move(thread_);
  }
  Wake();
  // The I/O thread never calls out of this object, so it never closes it.
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) close(fd_);  // releases the exclusive lock too
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = wake_fd_ = -1;
}

// Publishes the result but leaves `op` in its queue; the caller removes it under the same hold of
// lock_, or it would be completed twice.
void CommPort::CompleteLocked(Op& op, DWORD error) {
  if (op.kind == Kind::kWait) {
    // A wait takes the kept events it reports.
    if (op.mask_out) *op.mask_out = error == 0 ? kept_ & mask_ : 0;
    // Drops the whole set, so that an event already reported does not end the next wait too.
    if (error == 0) kept_ = 0;
  }
  op.ov->InternalHigh = op.kind == Kind::kWait ? 0 : op.done;
  // Internal is written last and with release order: a thread that sees it change from
  // ERROR_IO_PENDING also sees the byte count and the event mask.
  __atomic_store_n(&op.ov->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
  // From the store above on, the caller may reuse its OVERLAPPED, so the event comes from `op` and
  // not from hEvent.
  if (op.event) SetEventObject(*op.event);
  // Blocked callers share one condition variable; each wakes, checks its own OVERLAPPED and goes
  // back to sleep if it was not meant.
  done_.notify_all();
}

void CommPort::FailAllLocked(DWORD error) {
  for (auto& op : reads_) CompleteLocked(op, error);
  for (auto& op : writes_) CompleteLocked(op, error);
  if (wait_) CompleteLocked(*wait_, error);
  reads_.clear();
  writes_.clear();
  wait_.reset();
}

// A given `overlapped` selects by that address alone and the thread flag is then not looked at.
// Returns how many operations were cancelled, 0 when none matched.
size_t CommPort::CancelPending(bool this_thread_only, OVERLAPPED* overlapped) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto self = std::this_thread::get_id();
  auto matches = [&](const Op& op) {
    if (overlapped) return op.ov == overlapped;
    return !this_thread_only || op.thread == self;
  };
  size_t cancelled = 0;
  for (auto* queue : {&reads_, &writes_}) {
    for (auto it = queue->begin(); it != queue->end();) {
      if (!matches(*it)) {
        ++it;
        continue;
      }
      CompleteLocked(*it, ERROR_OPERATION_ABORTED);
      it = queue->erase(it);
      ++cancelled;
    }
  }
  if (wait_ && matches(*wait_)) {
    CompleteLocked(*wait_, ERROR_OPERATION_ABORTED);
    wait_.reset();
    ++cancelled;
  }
  // The I/O thread must rebuild its poll set, and an operation that has moved to the front of its
  // queue must have its time-outs started.
  if (cancelled) Wake();
  return cancelled;
}

// Common path of reads, writes and waits. The operation is tried under lock_ on the calling
// thread, which cannot block there because the descriptor is non-blocking. Only an unfinished one
// is queued.
BOOL CommPort::Begin(Op op, DWORD* bytes) {
  OVERLAPPED own{};
  if (!overlapped_) {
    // A blocking handle uses this local OVERLAPPED in place of the caller's. The queued copy
    // points to it, which holds because this function does not return before the completion.
    op.ov = &own;
  } else if (!op.ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  } else if (op.ov->hEvent) {
    op.event = LookupSync(op.ov->hEvent, SyncKind::kEvent);
    if (!op.event) return FALSE;
    // Must come before the operation can complete; a reset after that would erase the signal the
    // caller waits for.
    ResetEvent(op.ov->hEvent);
  }
  op.thread = std::this_thread::get_id();
  op.ov->InternalHigh = 0;
  // Marks the operation as unfinished; the blocking wait below ends when this value changes.
  op.ov->Internal = ERROR_IO_PENDING;
  std::unique_lock<std::mutex> hold(lock_);
  if (closed_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::list<Op>* queue = op.kind == Kind::kRead ? &reads_ : op.kind == Kind::kWrite ? &writes_ : nullptr;
  DWORD error = 0;
  bool complete = false;
  if (op.kind == Kind::kWait) {
    if (wait_) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Brings kept_ up to date first, so that a change since the last sample can end this wait at
    // once. With wait_ still empty, the sample only collects events.
    SampleLocked();
    complete = ProgressLocked(op, &error);
  } else if (queue->empty()) {
    StartLocked(op);
    complete = ProgressLocked(op, &error);
  }
  if (complete) {
    CompleteLocked(op, error);
  } else {
    // The copy carries its progress: a read of 10 bytes that found 4 is queued with `done` at 4
    // and waits for the other 6.
    if (queue)
      queue->push_back(op);
    else
      wait_ = op;
    // The thread may be in a poll that neither watches for this operation nor knows its deadline.
    Wake();
    if (overlapped_) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    // Releases lock_ while waiting so that the I/O thread can work. The predicate reads `own`,
    // since the queued copy of the operation is gone by the time this thread wakes.
    done_.wait(hold, [&] { return __atomic_load_n(&own.Internal, __ATOMIC_ACQUIRE) != ERROR_IO_PENDING; });
  }
  // The count comes from the OVERLAPPED because `op` here is the copy from before queueing. It is
  // stored on failure as well, so a timed-out write reports what went out.
  if (bytes) *bytes = static_cast<DWORD>(op.ov->InternalHigh);
  error = static_cast<DWORD>(op.ov->Internal);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Time-outs run from the moment an operation reaches the front of its queue, not from when it was
// issued. `started` makes repeated calls harmless, and a later SetTimeouts leaves a running
// operation as it is.
void CommPort::StartLocked(Op& op) {
  if (op.started) return;
  op.started = true;
  const auto now = Clock::now();
  if (op.kind == Kind::kRead) {
    const COMMTIMEOUTS& t = timeouts_;
    if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
        t.ReadTotalTimeoutConstant == 0) {
      op.at_once = true;
      return;
    }
    uint64_t total = 0;
    // Must be tested before the general formula, which would multiply the size by MAXDWORD; here
    // the constant alone is the limit.
    if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword &&
        t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != kMaxDword) {
      op.first_byte_ends = true;
      total = t.ReadTotalTimeoutConstant;
    } else {
      // Computed in 64 bits because the product of two DWORDs can exceed one. With a multiplier of
      // 10, a constant of 50 and 100 bytes the read gets 1050 ms.
      total = uint64_t{t.ReadTotalTimeoutMultiplier} * op.size + t.ReadTotalTimeoutConstant;
      // An interval of MAXDWORD that matched neither special case leaves interval_ms at 0, meaning
      // no interval limit.
      if (t.ReadIntervalTimeout != kMaxDword) op.interval_ms = t.ReadIntervalTimeout;
    }
    // Zero leaves the deadline at the maximum; taken literally it would end the read at once.
    if (total != 0) op.deadline = now + milliseconds(total);
  } else if (op.kind == Kind::kWrite) {
    const uint64_t total =
        uint64_t{timeouts_.WriteTotalTimeoutMultiplier} * op.size + timeouts_.WriteTotalTimeoutConstant;
    if (total != 0) op.deadline = now + milliseconds(total);
  }
}

// Clears *error first, so the read, write and wait cases set it only on failure.
bool CommPort::ProgressLocked(Op& op, DWORD* error) {
  *error = 0;
  switch (op.kind) {
    case Kind::kRead: return ReadLocked(op, error);
    case Kind::kWrite: return WriteLocked(op, error);
    case Kind::kWait:
      // Input is looked up only while a wait is being served, and as a level rather than a change:
      // bytes left unread by the caller end the next wait too.
      if (mask_ & EV_RXCHAR) {
        int waiting = 0;
        if (ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) kept_ |= EV_RXCHAR;
      }
      return (kept_ & mask_) != 0;
  }
  return false;
}

// Takes what the terminal has, then decides whether that is enough. A time-out returns true with
// *error still 0, so it counts as success, and a size of 0 completes at once.
bool CommPort::ReadLocked(Op& op, DWORD* error) {
  const auto now = Clock::now();
  while (op.done < op.size) {
    const ssize_t n = read(fd_, op.buffer + op.done, op.size - op.done);
    if (n > 0) {
      op.done += static_cast<DWORD>(n);
      op.last_byte = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing there; EIO: the far end of the line is gone for now.
    if (n < 0 && errno != EAGAIN && errno != EIO) {
      *error = ErrorFromErrno(errno);
      return true;
    }
    break;
  }
  if (op.done == op.size || op.at_once) return true;
  if (op.first_byte_ends && op.done > 0) return true;
  if (now >= op.deadline) return true;
  // The interval counts only after a first byte: at 50 ms, with the last byte taken at 200 ms, the
  // read ends at 250 ms. An idle line therefore does not end a read by its interval.
  return op.interval_ms != 0 && op.done > 0 && now >= op.last_byte + milliseconds(op.interval_ms);
}

// A full output queue (EAGAIN) leaves the write pending until poll reports room. Other errors
// except EINTR end it, EIO included, which a read waits out.
bool CommPort::WriteLocked(Op& op, DWORD* error) {
  while (op.done < op.size) {
    const ssize_t n = write(fd_, op.data + op.done, op.size - op.done);
    if (n > 0) {
      op.done += static_cast<DWORD>(n);
      // Set for a partial write as well, but SampleLocked holds EV_TXEMPTY back until writes_ is
      // empty.
      watch_tx_empty_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      *error = ErrorFromErrno(errno);
      return true;
    }
    break;
  }
  if (op.done == op.size) return true;
  if (Clock::now() >= op.deadline) {
    *error = ERROR_SEM_TIMEOUT;
    return true;
  }
  return false;
}

// Keeps only the events in the mask and hands them to a pending wait. Called with 0 it adds
// nothing and just completes the wait from what is already kept.
void CommPort::RaiseLocked(DWORD events) {
  kept_ |= events & mask_;
  if (!wait_ || (kept_ & mask_) == 0) return;
  CompleteLocked(*wait_, 0);
  wait_.reset();
}

// True while something is wanted that poll does not report, so that it has to be looked up at
// intervals.
bool CommPort::SamplingLocked() const {
  return watch_tx_empty_ || (modem_lines_ && (mask_ & kLineEvents)) ||
         (counters_ && (mask_ & kCounterEvents));
}

// Compares lines and counters with the last sample and replaces it, so each change is reported
// once. Line errors are collected in errors_ whatever the mask, for ClearError.
void CommPort::SampleLocked() {
  DWORD events = 0;
  // The terminal's queue can run empty between two parts of a long write; that is not the end of
  // the output while the write is still queued.
  if (watch_tx_empty_ && writes_.empty()) {
    int queued = 0;
    // A device that cannot tell its queue size is taken as empty; otherwise the sampling would go
    // on for ever.
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued == 0) {
      watch_tx_empty_ = false;
      events |= EV_TXEMPTY;
    }
  }
  int lines = 0;
  if (modem_lines_ && ioctl(fd_, TIOCMGET, &lines) == 0) {
    // Bits that differ are set, so a line going on and a line going off both raise its event. A
    // pulse that starts and ends between two samples is not seen.
    const int changed = lines ^ last_lines_;
    last_lines_ = lines;
    if (changed & TIOCM_CTS) events |= EV_CTS;
    if (changed & TIOCM_DSR) events |= EV_DSR;
    if (changed & TIOCM_CD) events |= EV_RLSD;
    if (changed & TIOCM_RI) events |= EV_RING;
  }
  serial_icounter_struct counts{};
  if (counters_ && ioctl(fd_, TIOCGICOUNT, &counts) == 0) {
    // Tested for difference rather than growth, so a counter that wraps round still counts as
    // changed.
    if (counts.brk != last_counts_.brk) {
      events |= EV_BREAK;
      errors_ |= CE_BREAK;
    }
    if (counts.frame != last_counts_.frame) errors_ |= CE_FRAME;
    if (counts.overrun != last_counts_.overrun) errors_ |= CE_OVERRUN;
    if (counts.parity != last_counts_.parity) errors_ |= CE_RXPARITY;
    if (counts.buf_overrun != last_counts_.buf_overrun) errors_ |= CE_RXOVER;
    if (counts.frame != last_counts_.frame || counts.overrun != last_counts_.overrun ||
        counts.parity != last_counts_.parity)
      events |= EV_ERR;
    last_counts_ = counts;
  }
  if (events) RaiseLocked(events);
}

// Serves both queues from the front and returns when it next has to run without a wake or input;
// the maximum means no such time.
Clock::time_point CommPort::DrainLocked() {
  Clock::time_point next = Clock::time_point::max();
  for (auto* queue : {&reads_, &writes_}) {
    while (!queue->empty()) {
      Op& op = queue->front();
      StartLocked(op);
      DWORD error = 0;
      // Stops at the first unfinished operation, so later ones neither overtake it nor have their
      // time-outs started.
      if (!ProgressLocked(op, &error)) {
        next = std::min(next, op.deadline);
        // The earlier limit wins: with a deadline 500 ms away and an interval ending in 30 ms, the
        // thread has to look again in 30.
        if (op.interval_ms && op.done > 0) next = std::min(next, op.last_byte + milliseconds(op.interval_ms));
        break;
      }
      // `op` refers to the queue's front element, so it is completed before it is popped.
      CompleteLocked(op, error);
      queue->pop_front();
    }
  }
  SampleLocked();
  if (wait_) {
    DWORD error = 0;
    if (ProgressLocked(*wait_, &error)) RaiseLocked(0);
  }
  if (SamplingLocked()) next = std::min(next, Clock::now() + milliseconds(kSampleMs));
  return next;
}

// Loop of the I/O thread. lock_ is held except during poll, so the queues are drained and the poll
// set is built from one consistent state; whoever changes that state during the poll calls Wake.
void CommPort::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!closed_) {
    const Clock::time_point next = DrainLocked();
    const auto now = Clock::now();
    int timeout = -1;
    // The cast cuts off fractions, so 1 is added: 4.7 ms left gives a poll of 5. With 4 the thread
    // would wake early and spin until the deadline. A time already past gives 0, not a negative
    // value, which would mean waiting without limit.
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<milliseconds>(next - now).count() + 1));
    short events = 0;
    // Asks for input only when someone wants it; otherwise unread bytes would make each poll
    // return at once.
    if (!reads_.empty() || (wait_ && (mask_ & EV_RXCHAR))) events |= POLLIN;
    if (!writes_.empty()) events |= POLLOUT;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, events, 0}};
    // With no event wanted the descriptor is left out altogether, since poll reports a hangup or
    // error even when asked for nothing.
    nfds_t count = events ? 2 : 1;
    // A hangup stays signalled, so polling the line again at once would spin. Only the eventfd is
    // polled during the pause, and the time-out is capped at the rest of it so that the line is
    // tried again.
    if (events && now < hangup_until_) {
      count = 1;
      const int pause = static_cast<int>(
          std::chrono::duration_cast<milliseconds>(hangup_until_ - now).count() + 1);
      timeout = timeout < 0 ? pause : std::min(timeout, pause);
    }
    // Released so that other threads can queue, cancel or close while this one sleeps.
    hold.unlock();
    const int ready = poll(fds, count, timeout);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      // Reading sets the count back to zero, so several wakes collapse into one pass and the next
      // poll can sleep again.
      uint64_t value;
      (void)!read(wake_fd_, &value, sizeof(value));
    }
    hold.lock();
    if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR)))
      hangup_until_ = Clock::now() + milliseconds(kHangupPauseMs);
  }
}

BOOL CommPort::Read(void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov) {
  // The device is opened for both directions whatever access was asked for, so the handle's access
  // is enforced here and in Write.
  if (!can_read_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A null buffer is accepted for a size of 0, which completes without touching it, though still
  // behind earlier reads.
  if (!buffer && size) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  Op op;
  op.kind = Kind::kRead;
  op.ov = ov;
  op.buffer = static_cast<char*>(buffer);
  op.size = size;
  return Begin(op, bytes);
}

BOOL CommPort::Write(const void* data, DWORD size, DWORD* bytes, OVERLAPPED* ov) {
  if (!can_write_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!data && size) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  Op op;
  op.kind = Kind::kWrite;
  op.ov = ov;
  op.data = static_cast<const char*>(data);
  op.size = size;
  return Begin(op, bytes);
}

BOOL CommPort::WaitEvent(DWORD* mask, OVERLAPPED* ov) {
  if (!mask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    // This block ends before Begin is called, because Begin takes lock_ itself and the mutex is
    // not recursive.
    std::lock_guard<std::mutex> hold(lock_);
    // With an empty mask no event could end the wait.
    if (mask_ == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  Op op;
  op.kind = Kind::kWait;
  op.ov = ov;
  op.mask_out = mask;
  // A wait moves no bytes; its result goes through mask_out.
  DWORD ignored;
  return Begin(op, &ignored);
}

// Starts from the stored DCB and overwrites what the terminal can report, so the caller sees the
// settings in force and, for the rest, the ones last set.
BOOL CommPort::GetState(DCB* dcb) {
  std::lock_guard<std::mutex> hold(lock_);
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  *dcb = dcb_;
  dcb->DCBlength = sizeof(DCB);
  // 0 when the terminal runs at a rate outside the table.
  dcb->BaudRate = BaudOf(cfgetospeed(&tio));
  dcb->fParity = (tio.c_iflag & INPCK) ? 1 : 0;
  dcb->fOutX = (tio.c_iflag & IXON) ? 1 : 0;
  dcb->fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
  dcb->fOutxCtsFlow = (tio.c_cflag & CRTSCTS) ? 1 : 0;
  dcb->XonChar = static_cast<char>(tio.c_cc[VSTART]);
  dcb->XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
  // The terminal has a single flag for more than one stop bit, so the stored DCB decides whether
  // it is reported as 1.5 or 2.
  if (!(tio.c_cflag & CSTOPB))
    dcb->StopBits = ONESTOPBIT;
  else if (dcb_.StopBits == ONE5STOPBITS)
    dcb->StopBits = ONE5STOPBITS;
  else
    dcb->StopBits = TWOSTOPBITS;
  if (!framing_dropped_) {  // else byte size and parity as set
    switch (tio.c_cflag & CSIZE) {
      case CS5: dcb->ByteSize = 5; break;
      case CS6: dcb->ByteSize = 6; break;
      case CS7: dcb->ByteSize = 7; break;
      default: dcb->ByteSize = 8; break;
    }
    if (!(tio.c_cflag & PARENB))
      dcb->Parity = NOPARITY;
    else if (tio.c_cflag & CMSPAR)
      dcb->Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
      dcb->Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  }
  return TRUE;
}

// Checks the fields before taking the lock, so a refused DCB leaves the line alone. dcb_ is
// replaced only after the terminal has accepted the new settings.
BOOL CommPort::SetState(const DCB& dcb) {
  const speed_t speed = SpeedCode(dcb.BaudRate);
  const bool xon_xoff = dcb.fOutX || dcb.fInX;
  if (speed == B0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
      dcb.StopBits > TWOSTOPBITS || dcb.fDtrControl > DTR_CONTROL_HANDSHAKE ||
      (xon_xoff && dcb.XonChar == dcb.XoffChar)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(lock_);
  termios tio{};
  // Changes are made on top of the current attributes, which keeps the raw mode set at open.
  if (tcgetattr(fd_, &tio) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  // The old framing bits have to go first: byte size is a field of several bits, and OR-ing a new
  // size onto the old could give a third one.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL makes the terminal ignore the carrier line and CREAD keeps the receiver on.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag |= dcb.ByteSize == 5 ? CS5 : dcb.ByteSize == 6 ? CS6 : dcb.ByteSize == 7 ? CS7 : CS8;
  switch (dcb.Parity) {
    case ODDPARITY: tio.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: tio.c_cflag |= PARENB; break;
    case MARKPARITY: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (dcb.StopBits != ONESTOPBIT) tio.c_cflag |= CSTOPB;
  // The terminal has one flag for RTS and CTS together, so either request turns on both. A DCB
  // that asks only for the RTS handshake reads back with fOutxCtsFlow set.
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) tio.c_cflag |= CRTSCTS;
  tio.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
  if (dcb.fParity) tio.c_iflag |= INPCK;
  if (dcb.fOutX) tio.c_iflag |= IXON;
  if (dcb.fInX) tio.c_iflag |= IXOFF;
  tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  // A pseudo-terminal drops byte size and parity (it always carries 8 bits).
  termios now{};
  // tcsetattr succeeds when it could make any of the changes, so the attributes are read back. If
  // the framing differs, GetState answers from dcb_ instead.
  framing_dropped_ = tcgetattr(fd_, &now) == 0 &&
                     (now.c_cflag & (CSIZE | PARENB)) != (tio.c_cflag & (CSIZE | PARENB));
  dcb_ = dcb;
  ApplyLinesLocked();
  return TRUE;
}

// Sets and clears only the DTR and RTS bits and leaves the other lines alone. Under RTS handshake
// the driver moves RTS itself, so it is not touched here.
void CommPort::ApplyLinesLocked() {
  if (!modem_lines_) return;
  int raise = 0, drop = 0;
  (dcb_.fDtrControl == DTR_CONTROL_DISABLE ? drop : raise) |= TIOCM_DTR;
  if (dcb_.fRtsControl != RTS_CONTROL_HANDSHAKE)
    (dcb_.fRtsControl == RTS_CONTROL_DISABLE ? drop : raise) |= TIOCM_RTS;
  if (raise) ioctl(fd_, TIOCMBIS, &raise);
  if (drop) ioctl(fd_, TIOCMBIC, &drop);
}

BOOL CommPort::GetTimeouts(COMMTIMEOUTS* timeouts) {
  std::lock_guard<std::mutex> hold(lock_);
  *timeouts = timeouts_;
  return TRUE;
}

BOOL CommPort::SetTimeouts(const COMMTIMEOUTS& timeouts) {
  // Refuses the one combination that StartLocked has no rule for; in its general formula the
  // multiplier would count as a real time-out.
  if (timeouts.ReadIntervalTimeout == kMaxDword && timeouts.ReadTotalTimeoutMultiplier == kMaxDword &&
      timeouts.ReadTotalTimeoutConstant == kMaxDword) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(lock_);
  timeouts_ = timeouts;
  return TRUE;
}

BOOL CommPort::SetMask(DWORD mask) {
  if (mask & ~kKnownEvents) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Cleared before the pending wait is completed, which is what makes that wait report 0 rather
  // than older events.
  kept_ = 0;
  if (wait_) {
    CompleteLocked(*wait_, 0);  // reports no event
    wait_.reset();
  }
  mask_ = mask;
  // Line changes count from now on.
  if (modem_lines_) ioctl(fd_, TIOCMGET, &last_lines_);
  if (counters_) ioctl(fd_, TIOCGICOUNT, &last_counts_);
  // The mask decides whether the thread samples and whether it polls for input, so it has to work
  // that out again.
  Wake();
  return TRUE;
}

BOOL CommPort::GetMask(DWORD* mask) {
  std::lock_guard<std::mutex> hold(lock_);
  *mask = mask_;
  return TRUE;
}

// The abort flags end queued operations, while the clear flags discard what the terminal holds.
// Bytes that an aborted write already handed over still go out unless PURGE_TXCLEAR is given too.
BOOL CommPort::Purge(DWORD flags) {
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (flags & PURGE_TXABORT) {
    for (auto& op : writes_) CompleteLocked(op, ERROR_OPERATION_ABORTED);
    writes_.clear();
  }
  if (flags & PURGE_RXABORT) {
    for (auto& op : reads_) CompleteLocked(op, ERROR_OPERATION_ABORTED);
    reads_.clear();
  }
  if ((flags & PURGE_TXCLEAR) && (flags & PURGE_RXCLEAR))
    tcflush(fd_, TCIOFLUSH);
  else if (flags & PURGE_TXCLEAR)
    tcflush(fd_, TCOFLUSH);
  else if (flags & PURGE_RXCLEAR)
    tcflush(fd_, TCIFLUSH);
  Wake();
  return TRUE;
}

BOOL CommPort::Escape(DWORD function) {
  std::lock_guard<std::mutex> hold(lock_);
  int line = 0;
  unsigned long request = 0;
  switch (function) {
    case SETXOFF: return tcflow(fd_, TCIOFF) == 0 ? TRUE : (SetLastErrorFromErrno(), FALSE);
    case SETXON: return tcflow(fd_, TCION) == 0 ? TRUE : (SetLastErrorFromErrno(), FALSE);
    case SETBREAK: return ioctl(fd_, TIOCSBRK) == 0 ? TRUE : (SetLastErrorFromErrno(), FALSE);
    case CLRBREAK: return ioctl(fd_, TIOCCBRK) == 0 ? TRUE : (SetLastErrorFromErrno(), FALSE);
    // The four modem line functions differ only in the bit and in whether it is set or cleared, so
    // they share the call after the switch.
    case SETRTS: line = TIOCM_RTS; request = TIOCMBIS; break;
    case CLRRTS: line = TIOCM_RTS; request = TIOCMBIC; break;
    case SETDTR: line = TIOCM_DTR; request = TIOCMBIS; break;
    case CLRDTR: line = TIOCM_DTR; request = TIOCMBIC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  if (!modem_lines_ || ioctl(fd_, request, &line) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return TRUE;
}

// Reads the present levels and leaves last_lines_ as it is, so asking for the status does not
// swallow a change that a wait should report.
BOOL CommPort::ModemStatus(DWORD* status) {
  std::lock_guard<std::mutex> hold(lock_);
  int lines = 0;
  if (!modem_lines_ || ioctl(fd_, TIOCMGET, &lines) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *status = ((lines & TIOCM_CTS) ? MS_CTS_ON : 0) | ((lines & TIOCM_DSR) ? MS_DSR_ON : 0) |
            ((lines & TIOCM_RI) ? MS_RING_ON : 0) | ((lines & TIOCM_CD) ? MS_RLSD_ON : 0);
  return TRUE;
}

BOOL CommPort::ClearError(DWORD* errors, COMSTAT* stat) {
  std::lock_guard<std::mutex> hold(lock_);
  // Includes errors since the thread's last look. The sample can also complete a pending wait.
  SampleLocked();
  if (errors) *errors = errors_;
  // Cleared even when the caller passed no place for the errors.
  errors_ = 0;
  if (stat) {
    *stat = COMSTAT{};
    int in = 0, out = 0;
    if (ioctl(fd_, FIONREAD, &in) == 0 && in > 0) stat->cbInQue = static_cast<DWORD>(in);
    // Counts the terminal's own queue; bytes of a pending write that have not been handed over are
    // not in it. A failed query leaves 0.
    if (ioctl(fd_, TIOCOUTQ, &out) == 0 && out > 0) stat->cbOutQue = static_cast<DWORD>(out);
  }
  return TRUE;
}

BOOL CommPort::Flush() {
  int fd;
  {
    // The lock covers only the copy. tcdrain can block for as long as the output takes, and
    // holding lock_ meanwhile would stall the I/O thread and the other calls.
    std::lock_guard<std::mutex> hold(lock_);
    fd = fd_;
  }
  // Waits for the output to leave the line, as FlushFileBuffers does for a
  // port; the descriptor stays open while the handle lookup holds the port.
  if (tcdrain(fd) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

// Nothing is stored; a size of 0 is refused and other values have no effect on the terminal.
BOOL CommPort::Setup(DWORD in_queue, DWORD out_queue) {
  if (in_queue == 0 || out_queue == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

std::shared_ptr<CommPort> LookupPort(HANDLE handle) {
  auto object = LookupHandle(handle);
  if (!object) return nullptr;
  auto port = std::dynamic_pointer_cast<CommPort>(object);
  // Set only when the handle is good but belongs to another kind of object; for an unknown handle
  // the last error stays as the lookup left it.
  if (!port) SetLastError(ERROR_INVALID_HANDLE);
  return port;
}

// The port behind `handle` or null without touching the last error (the
// files area asks about every handle).
std::shared_ptr<CommPort> FindPort(HANDLE handle) {
  const DWORD saved = GetLastError();
  auto object = LookupHandle(handle);
  SetLastError(saved);
  return std::dynamic_pointer_cast<CommPort>(object);
}

// `needed`: a pointer the call cannot do without (ERROR_INVALID_PARAMETER
// when null).
template <class F>
BOOL WithPort(HANDLE handle, const void* needed, F&& call) {
  if (!needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This reference keeps the port object alive during the call, even if another thread closes the
  // handle.
  auto port = LookupPort(handle);
  if (!port) return FALSE;
  return call(*port);
}

template <class F>
BOOL WithPort(HANDLE handle, F&& call) {
  // The address of the local parameter is never null, so it passes the pointer check for calls
  // that need no pointer.
  return WithPort(handle, &handle, std::forward<F>(call));
}

}  // namespace

bool IsCommPath(LPCWSTR name) { return PortNumber(name) != 0; }

// Walks the values of the serial map; a value's name is the device and its data the port. The data
// goes through PortNumber, so its case does not matter. A missing key or no match gives an empty
// string.
std::string CommDevice(DWORD number) {
  const std::u16string wanted = u"COM" + Utf8ToUtf16Lossy(std::to_string(number));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialMap, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  std::string device;
  for (DWORD index = 0;; ++index) {
    WCHAR name[260];
    // In characters, and reset on each round because the call replaces it with the length of the
    // name found.
    DWORD name_size = 260;
    WCHAR data[64] = {};
    // One character less than the buffer, 126 of 128 bytes, so the zeroed array stays terminated
    // even if the stored data is not.
    DWORD data_size = sizeof(data) - sizeof(WCHAR);
    DWORD type = 0;
    // Any failure ends the search, the end of the list included, so the loop needs no count.
    if (RegEnumValueW(key, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data),
                      &data_size) != ERROR_SUCCESS)
      break;
    if (type != REG_SZ || PortNumber(data) != number) continue;
    device = Utf16ToUtf8Lossy(std::u16string(name, name_size));
    break;
  }
  RegCloseKey(key);
  return device;
}

HANDLE OpenCommPort(LPCWSTR name, DWORD desired_access, DWORD creation_disposition,
                    DWORD flags_and_attributes) {
  if (creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string device = CommDevice(PortNumber(name));
  if (device.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The registry names the device: only a character device is opened (no
  // file, pipe or socket a value may point at), and only a terminal kept.
  struct stat st;
  if (stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK lets
  // the open return without a carrier, and the later reads and writes under the port's lock depend
  // on it.
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // EBUSY is what an opener gets while another holds the terminal with TIOCEXCL, so it is
    // reported as a port in use.
    SetLastError(errno == EBUSY ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  termios tio{};
  if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Exclusive, as a COM port is: the lock covers every process, TIOCEXCL
  // also keeps out openers that do not ask for the lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Closing here leaves the holder's lock in place, as that belongs to its own open of the
    // device.
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  ioctl(fd, TIOCEXCL);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    // Taken before close, which may overwrite errno.
    const DWORD error = ErrorFromErrno(errno);
    close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // From here on the port owns the descriptor, and the failure paths below leave closing it to the
  // port.
  auto port = std::make_shared<CommPort>(fd, (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0,
                                         HasReadAccess(desired_access), HasWriteAccess(desired_access));
  if (!port->Start()) return INVALID_HANDLE_VALUE;
  HANDLE handle = InsertHandle(port);
  if (!handle) {
    // No handle exists to trigger OnHandleClosed, so the running thread is stopped here.
    port->Close();
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

bool CommReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped,
                  BOOL* result) {
  // FindPort leaves the last error alone, so a handle of another kind can be passed on to other
  // code as if nothing had been asked.
  auto port = FindPort(handle);
  if (!port) return false;
  *result = port->Read(buffer, size, bytes_read, overlapped);
  return true;
}

bool CommWriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* bytes_written,
                   OVERLAPPED* overlapped, BOOL* result) {
  auto port = FindPort(handle);
  if (!port) return false;
  *result = port->Write(buffer, size, bytes_written, overlapped);
  return true;
}

bool CommFlushFileBuffers(HANDLE handle, BOOL* result) {
  auto port = FindPort(handle);
  if (!port) return false;
  *result = port->Flush();
  return true;
}

}  // namespace zyl::platform

using zyl::platform::CommPort;
using zyl::platform::WithPort;

BOOL GetCommState(HANDLE file, LPDCB dcb) {
  return WithPort(file, dcb, [&](CommPort& port) { return port.GetState(dcb); });
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
  // `dcb` is dereferenced only inside the call, after WithPort has refused a null pointer.
  return WithPort(file, dcb, [&](CommPort& port) { return port.SetState(*dcb); });
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
  return WithPort(file, timeouts, [&](CommPort& port) { return port.GetTimeouts(timeouts); });
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
  return WithPort(file, timeouts, [&](CommPort& port) { return port.SetTimeouts(*timeouts); });
}

BOOL SetupComm(HANDLE file, DWORD in_queue, DWORD out_queue) {
  return WithPort(file, [&](CommPort& port) { return port.Setup(in_queue, out_queue); });
}

BOOL EscapeCommFunction(HANDLE file, DWORD function) {
  return WithPort(file, [&](CommPort& port) { return port.Escape(function); });
}

BOOL GetCommModemStatus(HANDLE file, LPDWORD modem_status) {
  return WithPort(file, modem_status, [&](CommPort& port) { return port.ModemStatus(modem_status); });
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat) {
  // Both pointers may be null; the call then only clears the collected errors.
  return WithPort(file, [&](CommPort& port) { return port.ClearError(errors, stat); });
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
  return WithPort(file, [&](CommPort& port) { return port.Purge(flags); });
}

BOOL SetCommMask(HANDLE file, DWORD event_mask) {
  return WithPort(file, [&](CommPort& port) { return port.SetMask(event_mask); });
}

BOOL GetCommMask(HANDLE file, LPDWORD event_mask) {
  return WithPort(file, event_mask, [&](CommPort& port) { return port.GetMask(event_mask); });
}

BOOL WaitCommEvent(HANDLE file, LPDWORD event_mask, LPOVERLAPPED overlapped) {
  // A null `event_mask` is refused by WaitEvent and not here, so a bad handle is reported first.
  return WithPort(file, [&](CommPort& port) { return port.WaitEvent(event_mask, overlapped); });
}
