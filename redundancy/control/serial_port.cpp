/*
 * Runs a framed telegram link over an overlapped COM port. COM opens the port, StartListen starts
 * the listen thread and, if asked, a ping thread, and StopListen ends both before Close releases
 * the handle. Received bytes pass through CheckDatagram, which cuts them into frames at "#" and
 * queues telegrams and status changes under lock_. Deliver then calls the owner with lock_
 * released. Ping ticks and received frames together decide connected_, while Write serialises
 * senders under its own lock.
 */
#include "redundancy/control/serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/files/file_api.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/completion_port.h"
#include "platform/pipe/named_pipe.h"
#include "platform/serial/comm_api.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/telegram/partner_info.h"
#include "redundancy/rpc/diagnosis_line.h"

namespace zyl::redundancy {

namespace {

constexpr DWORD kReadMax = 127;
constexpr DWORD kQueueSize = 128;
// EV_CTS, EV_DSR, EV_RLSD, EV_BREAK, EV_ERR, EV_RING.
constexpr DWORD kCommMask = 0x1F8;
// Differs from kCommMask, so the first pass of the listen loop always sets the mask.
constexpr DWORD kNoMask = 0xFFFFFFFF;
constexpr int kMaskAttempts = 10;

// Parity codes of the settings (0 even, 1 mark, 2 none, 3 odd, 4 space).
constexpr BYTE kParities[] = {EVENPARITY, MARKPARITY, NOPARITY, ODDPARITY, SPACEPARITY};

// Folds A to Z only; other characters pass unchanged. CheckDatagramLocked uses it on the partner
// name before comparing it with a frame's sender.
std::u16string Lower(std::u16string text) {
  for (auto& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

}  // namespace

// Both names are cut to 16 characters, so the sender check and the outgoing telegrams work with
// the shortened form.
CSerialPort::CSerialPort(const std::u16string& local_name, const std::u16string& partner_name,
                         CDiagnosisBase* diagnosis)
    : local_name_(local_name.substr(0, 16)),
      partner_name_(partner_name.substr(0, 16)),
      diagnosis_(diagnosis),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      notify_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      write_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CSerialPort::~CSerialPort() {
  Close();
  if (stop_) CloseHandle(stop_);
  if (notify_) CloseHandle(notify_);
  if (write_event_) CloseHandle(write_event_);
}

void CSerialPort::Trace(DWORD level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  VTraceDiagnosisLine(diagnosis_, level, format, args);
  va_end(args);
}

// A port number out of range is refused before anything is touched, so an open port stays open. A
// bad parity or stop-bits code is refused only after the old port has been closed.
bool CSerialPort::COM(int port, DWORD baud, int parity, int data_bits, int stop_bits) {
  if (port < 1 || port > 255) return false;
  if (IsOpen()) Close();
  if (parity < 0 || parity > 4 || stop_bits < 0 || stop_bits > 2) return false;
  // The device prefix is what lets port numbers above 9 be opened by name.
  const std::u16string name = u"\\\\.\\COM" + zyl::platform::Utf8ToUtf16Lossy(std::to_string(port));
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Trace(1, "SerPort::COM%d - open FAILED (%u)", port, GetLastError());
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  // The current settings are read first so that the fields not assigned below keep the driver's
  // values.
  bool ok = GetCommState(handle, &dcb) != FALSE;
  dcb.BaudRate = baud;
  dcb.Parity = kParities[parity];
  dcb.ByteSize = static_cast<BYTE>(data_bits);
  dcb.StopBits = static_cast<BYTE>(stop_bits);
  dcb.fParity = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = 0;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 0;
  dcb.XonChar = 17;
  dcb.XoffChar = 19;
  dcb.XonLim = dcb.XoffLim = 0;
  dcb.EvtChar = 0;
  // Only the read interval is set, to 1 ms: a read stays pending until a first byte comes and ends
  // once the bytes pause. Writes get no timeout here, so the limit on them is the 5 s wait in
  // Write.
  COMMTIMEOUTS timeouts{1, 0, 0, 0, 0};
  // The chain stops at the first call that fails, so the traced error code belongs to that call.
  ok = ok && SetCommState(handle, &dcb) && SetCommTimeouts(handle, &timeouts) &&
       SetupComm(handle, kQueueSize, kQueueSize);
  if (!ok) {
    Trace(1, "SerPort::COM%d - line settings FAILED (%u)", port, GetLastError());
    CloseHandle(handle);
    return false;
  }
  // A line without modem lines (a pseudo-terminal) has no DTR to raise.
  EscapeCommFunction(handle, SETDTR);
  port_ = handle;
  Trace(64, "SerPort::COM%d opened", port);
  return true;
}

// StopListen must run first: it sends the disconnect telegram through port_ and joins the threads
// that use the handle.
void CSerialPort::Close() {
  StopListen();
  if (!IsOpen()) return;
  Trace(64, "SerPort::Close");
  CloseHandle(port_);
  port_ = INVALID_HANDLE_VALUE;
}

// With `wait` the call queues up to 3 s behind another writer; without it a busy line means the
// telegram is skipped and -1 returned. The ping uses the second form, so a tick never queues
// behind a long write.
int CSerialPort::Write(const std::u16string& text, bool wait) {
  if (!IsOpen()) return -1;
  // Going through c_str() ends the text at its first zero character. The text "abc" is sent as the
  // four bytes "abc#", so complete success returns 4.
  std::string frame = zyl::platform::Utf16ToUtf8Lossy(std::u16string(text.c_str()));
  frame += '#';
  std::unique_lock<std::timed_mutex> writing(write_lock_, std::defer_lock);
  if (wait) {
    if (!writing.try_lock_for(std::chrono::seconds(3))) {
      Trace(1, "SerPort::Write - waiting for write-Mutex TIMEOUT (3s)!");
      return -1;
    }
  } else if (!writing.try_lock()) {
    Trace(1, "SerPort::Write - m_hMutexWrite not available -> skip");
    return -1;
  }
  // The OVERLAPPED is on the stack and the event is shared by all writes, so write_lock_ has to
  // stay held until the operation is over.
  OVERLAPPED ov{};
  ov.hEvent = write_event_;
  DWORD written = 0;
  bool ok = WriteFile(port_, frame.data(), static_cast<DWORD>(frame.size()), &written, &ov) != FALSE;
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(write_event_, 5000) != WAIT_OBJECT_0) CancelIo(port_);
    // Cancelled or done: the operation is over once its result is there.
    ok = GetOverlappedResult(port_, &ov, &written, TRUE) != FALSE;
  }
  if (written < frame.size())
    Trace(1, "SerPort::Write - '%s' written: %u of %zu", frame.c_str(), written, frame.size());
  // A write cut short still returns the bytes that went out; -1 means it failed with nothing
  // written.
  return !ok && written == 0 ? -1 : static_cast<int>(written);
}

// Refuses a second start, a missing input callback or a port that is not open. The status callback
// may be empty; Deliver tests it before calling.
bool CSerialPort::StartListen(PartnerInputFn partner_input, StatusFn status, DWORD ping_ms) {
  if (listening_ || !partner_input || !IsOpen() || !stop_ || !notify_) return false;
  ResetEvent(stop_);
  ResetEvent(notify_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    partner_input_ = std::move(partner_input);
    status_ = std::move(status);
    missed_pings_ = 0;
    // A ping period of 5000 ms gives a grace of 1000 ms.
    recheck_grace_ = std::chrono::milliseconds(ping_ms != 0 ? ping_ms / 5 : kRecheckGraceMs);
  }
  // Set before the thread starts, because the listen loop runs only while it is true.
  listening_ = true;
  listen_thread_ = std::thread([this] { ListenThread(); });
  Trace(64, "SerPort::StartListen - listen thread started");
  if (ping_ms != 0) {
    ping_stop_ = false;
    ping_thread_ = std::thread([this, ping_ms] { PingThread(ping_ms); });
  }
  return true;
}

// The first ping goes out after one full period, not at once. ping_lock_ is released during the
// tick so that StopListen can set ping_stop_ meanwhile; the next wait tests the flag before
// sleeping and ends the loop.
void CSerialPort::PingThread(DWORD period_ms) {
  std::unique_lock<std::mutex> hold(ping_lock_);
  while (!ping_wake_.wait_for(hold, std::chrono::milliseconds(period_ms), [this] { return ping_stop_; })) {
    hold.unlock();
    PingTick();
    hold.lock();
  }
}

void CSerialPort::ListenThread() {
  HANDLE read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE comm_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!read_event || !comm_event) {
    Trace(1, "SerPort::ListenCommThread - no events (%u)", GetLastError());
    if (read_event) CloseHandle(read_event);
    if (comm_event) CloseHandle(comm_event);
    return;
  }
  DWORD errors = 0;
  ClearCommError(port_, &errors, nullptr);
  Trace(64, "SerPort::ListenCommThread - starting ...");
  BYTE buffer[kReadMax + 1];
  OVERLAPPED read_ov{};
  OVERLAPPED comm_ov{};
  read_ov.hEvent = read_event;
  comm_ov.hEvent = comm_event;
  bool reading = false;
  bool waiting = false;
  DWORD mask = kNoMask;
  DWORD flags = 0;
  int mask_failures = 0;
  // The bytes of a read up to the first zero go to CheckDatagram.
  auto take = [&](DWORD count) {
    const DWORD length = static_cast<DWORD>(std::find(buffer, buffer + count, 0) - buffer);
    if (length) CheckDatagram(buffer, length);
  };
  while (listening_) {
    if (!reading) {
      DWORD got = 0;
      // Bytes already there complete the read at once. They are handled and the next read is
      // issued without waiting on the events; the loop condition still notices a stop.
      if (ReadFile(port_, buffer, kReadMax, &got, &read_ov)) {
        take(got);
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        reading = true;
      } else {
        Trace(1, "SerPort::ListenCommThread - ReadFile FAILED (%u)", GetLastError());
        CancelIo(port_);
        // Waiting on the stop event paces the retries after a failed read and still lets a stop
        // through immediately.
        if (WaitForSingleObject(stop_, 500) == WAIT_OBJECT_0) break;
        continue;
      }
    }
    if (mask != kCommMask) {
      if (SetCommMask(port_, kCommMask)) {
        mask = kCommMask;
        waiting = false;  // a new mask ended a pending wait
      } else if (++mask_failures > kMaskAttempts) {
        Trace(1, "SerPort::ListenCommThread - SetCommMask repeatedly failed  => exit ListenCommThread ...");
        break;
      } else {
        CancelIo(port_);
        reading = false;
        if (WaitForSingleObject(stop_, 1000) == WAIT_OBJECT_0) break;
        continue;
      }
    }
    if (!waiting) {
      // An immediate result is stored here and leaves `waiting` false, so a new wait is requested
      // on the next pass.
      if (WaitCommEvent(port_, &flags, &comm_ov)) {
        std::lock_guard<std::mutex> hold(lock_);
        comm_events_ = flags;
      } else if (GetLastError() == ERROR_IO_PENDING) {
        waiting = true;
      }
    }
    // The order matters: when several handles are signalled the lowest index wins, so a stop comes
    // before data. comm_event is last so that a count of 3 leaves it out while no comm-event wait
    // is pending.
    const HANDLE handles[] = {stop_, read_event, notify_, comm_event};
    const DWORD which = WaitForMultipleObjects(waiting ? 4 : 3, handles, FALSE, 500);
    if (which == WAIT_OBJECT_0) break;
    if (which == WAIT_OBJECT_0 + 2) {
      ReportCommEvents();
      continue;
    }
    if (which == WAIT_OBJECT_0 + 1) {
      // The read is over whatever its result, so the next pass must issue a new one.
      reading = false;
      DWORD got = 0;
      if (GetOverlappedResult(port_, &read_ov, &got, FALSE)) {
        take(got);
      } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
        CancelIo(port_);
      }
    } else if (which == WAIT_OBJECT_0 + 3) {
      waiting = false;
      DWORD ignored = 0;
      if (GetOverlappedResult(port_, &comm_ov, &ignored, FALSE)) {
        std::lock_guard<std::mutex> hold(lock_);
        comm_events_ = flags;
      }
    } else if (which == WAIT_TIMEOUT) {
      // A quiet half second is used to clear any line error, which could otherwise hold up further
      // transfers.
      ClearCommError(port_, &errors, nullptr);
    }
  }
  // The operations name this frame's OVERLAPPEDs: they must be over first.
  CancelIo(port_);
  DWORD ignored = 0;
  if (reading) GetOverlappedResult(port_, &read_ov, &ignored, TRUE);
  if (waiting) GetOverlappedResult(port_, &comm_ov, &ignored, TRUE);
  CloseHandle(read_event);
  CloseHandle(comm_event);
  Trace(64, "SerPort::ListenCommThread - done");
}

// Does nothing unless listening, so repeated calls and the one from Close are harmless. It joins
// both threads, so it must not be called from a callback running on either of them.
void CSerialPort::StopListen() {
  if (!listening_) return;
  {
    std::lock_guard<std::mutex> hold(ping_lock_);
    ping_stop_ = true;
    ping_wake_.notify_all();
  }
  // The ping thread ends first, so that it cannot send a ping after the disconnect telegram or
  // take a tick while the listener is being shut down.
  if (ping_thread_.joinable()) ping_thread_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    frame_received_ = false;
    recheck_interval_ = false;
  }
  Trace(64, "SerPort::StopListen - sending disconnect to partner");
  listening_ = false;
  SetEvent(stop_);
  // The listen thread waits at most 500 ms at a time: it ends promptly.
  if (listen_thread_.joinable()) listen_thread_.join();
  // Sent after the listen thread has ended and while the port is still open. The result is
  // ignored: the shutdown goes on even if the partner cannot be told.
  Write(WriteBareTelegram(kUnsequencedTelegram, u'q', false, local_name_), true);
  if (IsOpen()) {
    EscapeCommFunction(port_, CLRDTR);
    // Flushing before the purge gives the disconnect telegram the chance to leave; purging first
    // would discard it from the output queue.
    FlushFileBuffers(port_);
    PurgeComm(port_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  }
  // The callbacks are dropped only after both threads are joined, since Deliver on those threads
  // copies them.
  std::lock_guard<std::mutex> hold(lock_);
  partner_input_ = nullptr;
  status_ = nullptr;
}

// The event resets itself on one wake, so several calls before the listen thread gets to it
// produce a single report.
void CSerialPort::Notify() {
  if (notify_) SetEvent(notify_);
}

void CSerialPort::ReportCommEvents() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Trace(64, "SerPort::ListenCommThread - notify: comm events 0x%X, bSerConnect = %d", comm_events_,
          connected_ ? 1 : 0);
    Pending report{true, connected_, {}};
    report.has_flags = true;
    report.flags = comm_events_;
    // Queued rather than called directly, so the report keeps its place among the telegrams and
    // status changes recorded before it. Unlike SetStatus, it is queued even when the status has
    // not changed.
    pending_.push_back(std::move(report));
  }
  Deliver();
}

DWORD CSerialPort::LastCommEvents() {
  std::lock_guard<std::mutex> hold(lock_);
  return comm_events_;
}

bool CSerialPort::Connected() {
  std::lock_guard<std::mutex> hold(lock_);
  return connected_;
}

// Repeating the current status queues nothing, so apart from the reports asked for by Notify the
// owner hears only changes.
void CSerialPort::SetStatus(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  pending_.push_back({true, connected, {}});
}

// Takes deliver_lock_ before lock_ and holds it through the callbacks. A callback must therefore
// not call CheckDatagram or PingTick, which would come back here and block on the same lock.
void CSerialPort::Deliver() {
  std::lock_guard<std::mutex> delivering(deliver_lock_);
  std::vector<Pending> pending;
  PartnerInputFn partner_input;
  StatusFn status;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Taking the whole queue at once lets other threads record new events while these are handed
    // over; each of them calls Deliver afterwards for its own.
    pending.swap(pending_);
    partner_input = partner_input_;
    status = status_;
  }
  for (const Pending& event : pending) {
    if (event.is_status) {
      // The flags pointer is null for a plain status change and is valid only during the call.
      if (status) status(event.status, event.has_flags ? &event.flags : nullptr);
    } else if (partner_input) {
      partner_input(event.text.c_str(), event.text.size(), SOURCE_SERIAL);
    }
  }
}

void CSerialPort::CheckDatagram(const BYTE* bytes, size_t count) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    CheckDatagramLocked(bytes, count);
  }
  Deliver();
}

// Frames may be split or joined across reads, so collect_ survives between calls. The blocks "ab"
// and "c#d" yield the frame "abc" and leave "d" waiting for the next "#".
void CSerialPort::CheckDatagramLocked(const BYTE* bytes, size_t count) {
  if (blocks_++ % 20 == 0)
    Trace(64, "SerPort::CheckDatagram - received datagram (%zu bytes, Total rx: %u)", count, blocks_);
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != '#') {
      // Beyond 128 characters the rest of the frame is dropped up to its "#", and what was
      // collected is still parsed. The flag limits the trace to one line per frame.
      if (collect_.size() < kCollectMax) {
        collect_ += static_cast<char16_t>(bytes[i]);
      } else if (!overflow_traced_) {
        overflow_traced_ = true;
        Trace(1, "SerPort::CheckDatagram - collect buffer (%zu chars) exceeded !", kCollectMax + 1);
      }
      continue;
    }
    // A whole frame: the line works, whatever the frame holds.
    bool line_up = true;
    const std::u16string text = collect_;
    const std::string shown = zyl::platform::Utf16ToUtf8Lossy(text);
    collect_.clear();
    overflow_traced_ = false;
    CPartnerInfo info(text.c_str(), text.size());
    // The checks run from the header inwards: sequence, sender, then type. Failing one discards
    // the telegram but still counts as a sign of life on the line.
    if (info.Sequence() < 0) {
      Trace(1, "SerPort::CheckDatagram - datagram cnt missing -> discarded !");
    } else if (info.Sender().empty()) {
      Trace(1, "SerPort::CheckDatagram - header corrupted '%s' -> discarded !", shown.c_str());
    } else if (info.Sender() != Lower(partner_name_)) {
      Trace(1, "SerPort::CheckDatagram - unknown sender '%s' -> discarded !", shown.c_str());
    } else {
      switch (info.Type()) {
        case RQ_TYPE_FORMATERROR:
          Trace(1, "SerPort::CheckDatagram - Telegram format error '%s' -> discarded !", shown.c_str());
          break;
        case RQ_TYPE_VALUE:
        case RQ_TYPE_STATE:
        case RQ_TYPE_AS:
        case RQ_TYPE_FAILOVER:
        case RQ_TYPE_WMI:
        case RQ_TYPE_VERSION:
          // The owner gets the whole telegram text, header included and without the "#".
          pending_.push_back({false, false, text});
          break;
        case RQ_TYPE_PING:
          break;
        case RQ_TYPE_QUIT:
          Trace(64, "SerPort::CheckDatagram - recv RQ_TYPE_QUIT '%s' ", shown.c_str());
          // The partner is leaving: the line goes down at once instead of after the silent ping
          // ticks.
          line_up = false;
          break;
        default:
          Trace(1, "SerPort::CheckDatagram - unknown type '%s' -> discarded !", shown.c_str());
          break;
      }
    }
    if (line_up != connected_)
      Trace(64, "SerPort::CheckDatagram - line status changed: bSerConnect = %d", line_up ? 1 : 0);
    SetStatus(line_up);
    // After a quit this is false, so the next tick does not take earlier frames as proof that the
    // line lives.
    frame_received_ = line_up;
    // With a grace of 1000 ms, a frame read 400 ms after the recheck leaves the flag set, while
    // one read after 1200 ms clears it and counts at the next tick.
    if (line_up && recheck_interval_ && std::chrono::steady_clock::now() - recheck_at_ >= recheck_grace_)
      recheck_interval_ = false;
  }
}

void CSerialPort::PingTick() {
  PingTickLocked();
  Deliver();
}

void CSerialPort::PingTickLocked() {
  if (!listening_) {
    std::lock_guard<std::mutex> hold(lock_);
    missed_pings_ = 0;
    SetStatus(false);
    return;
  }
  // Sent before lock_ is taken, because a write can wait for seconds and would hold up the listen
  // thread. A failed send is only traced; the status depends on what is received.
  if (Write(WriteBareTelegram(kUnsequencedTelegram, u'p', false, local_name_), false) == -1)
    Trace(1, "SerPort::Ping send FAILED");
  std::lock_guard<std::mutex> hold(lock_);
  // Frames count only if no recheck is still open. Both flags are then cleared, so each tick
  // judges just the interval since the previous one.
  const bool live = frame_received_ && !recheck_interval_;
  frame_received_ = false;
  recheck_interval_ = false;
  if (live) {
    SetStatus(true);
    missed_pings_ = 0;
    return;
  }
  // From a count of 0, four silent ticks raise it to 4 and the fifth falls through to the
  // disconnect. The count then stays at 4 until a frame arrives.
  if (missed_pings_ < kMaxMissedPings) {
    ++missed_pings_;
    Trace(64, "SerPort::Ping - waiting for partner ping (%d/%d)", missed_pings_, kMaxMissedPings);
    return;
  }
  // Tested before SetStatus clears it, so the timeout is traced once per loss and not on every
  // further silent tick.
  if (connected_)
    Trace(1, "SerPort::Ping - waiting for partner '%s' ping TIMEOUT",
          zyl::platform::Utf16ToUtf8Lossy(partner_name_).c_str());
  SetStatus(false);
}

void CSerialPort::Recheck() {
  std::lock_guard<std::mutex> hold(lock_);
  // A frame that came before the recheck would reset the count at the next
  // tick, and a dead line would take four more silent ticks.
  frame_received_ = false;
  // On its last tick already (an earlier recheck): the next tick judges it
  // by the frames from now on.
  if (missed_pings_ >= kMaxMissedPings) return;
  // Else by the frames after the next tick: the recheck is asked for the
  // moment the partner's RPC links end, while its last frames may still be
  // on the line or unread. A live line's partner sends within every tick,
  // so it is never lost by this.
  missed_pings_ = 3;
  // Unless a late enough frame clears the flag, the next tick ignores what was received, raises
  // the count from 3 to 4 and clears the flag. The tick after it finds 4 and drops the line if no
  // frame has come in between.
  recheck_interval_ = true;
  recheck_at_ = std::chrono::steady_clock::now();
}

}  // namespace zyl::redundancy
