// CTelegramReceiveQueue: decoded telegrams wait here for the agent's
// interpreter, which one worker thread runs in arrival order, away from the
// thread that reads the sockets. Statistics (high-water mark, longest wait,
// long interpretations) feed the agent's status report.
//
// Ownership: an item is reference counted (CTelegramQueueItem); Push takes
// one reference for the queue, the worker drops it after interpreting, and
// Cleanup drops those still queued. The interpreter is not owned and must
// outlive the queue's worker.
//
// Threads: Push from the receiving thread(s); the worker pops; Start/Stop,
// Restart and Cleanup from the agent's main thread. The worker is stopped
// cooperatively: the exit event is seen between items, so a stop waits for
// the item in progress (an error is traced when that takes longer than
// 10 s, and the stop keeps waiting, because the interpreter uses the agent).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/types.h"

template <typename T, typename Free>
class CWorkQueue;
struct ReleaseReference;

namespace zyl::agent {

// What the queue hands its telegrams to (the agent).
class ITelegramInterpreter {
 public:
  virtual void interpretTelegram(const WCHAR* text, WORD version) = 0;
  // The same with the address (network byte order) of the computer that
  // sent the telegram; 0 when not known.
  virtual void interpretTelegramFrom(const WCHAR* text, WORD version, DWORD /*origin*/) {
    interpretTelegram(text, version);
  }

 protected:
  ~ITelegramInterpreter() = default;
};

class CTelegramQueueItem {
 public:
  // A copy of `text`, made at `enqueue_time` (tick count in ms).
  CTelegramQueueItem(const WCHAR* text, WORD version, DWORD enqueue_time);
  CTelegramQueueItem(const CTelegramQueueItem&) = delete;
  CTelegramQueueItem& operator=(const CTelegramQueueItem&) = delete;

  void AddRef() { ++m_refs; }
  void Release() {
    if (--m_refs == 0) delete this;
  }

  const std::u16string& Text() const { return m_text; }
  DWORD EnqueueTime() const { return m_enqueueTime; }
  DWORD Sequence() const { return m_sequence; }
  WORD Version() const { return m_version; }
  // The sending computer's address (network byte order), 0 when not known.
  DWORD Origin() const { return m_origin; }
  void SetOrigin(DWORD origin) { m_origin = origin; }

 private:
  friend class CTelegramReceiveQueue;
  ~CTelegramQueueItem() = default;

  std::u16string m_text;
  DWORD m_enqueueTime;
  DWORD m_sequence = 0;
  WORD m_version;
  DWORD m_origin = 0;
  std::atomic<LONG> m_refs{1};
};

class CTelegramReceiveQueue {
 public:
  // Interpretations longer than this many ms are reported.
  static constexpr DWORD kLongProcessMs = 500;
  static constexpr DWORD kStopWarningMs = 10000;
  // Milliseconds of a monotonic clock (GetTickCount); replaceable for tests.
  using Clock = DWORD (*)();

  // Builds the queue and starts the worker.
  explicit CTelegramReceiveQueue(ITelegramInterpreter* interpreter, Clock clock = nullptr);
  ~CTelegramReceiveQueue();
  CTelegramReceiveQueue(const CTelegramReceiveQueue&) = delete;
  CTelegramReceiveQueue& operator=(const CTelegramReceiveQueue&) = delete;

  // S_OK when the worker runs (also when it ran already); E_FAIL when it
  // cannot be started.
  HRESULT StartThread();
  void StopThread();
  void Restart();
  void Cleanup();

  // Takes a reference on `item` and queues it; returns its sequence number.
  DWORD Push(CTelegramQueueItem* item);
  DWORD Size() const;
  DWORD HighWater() const { return m_highWater; }
  DWORD LongestWait() const { return m_longestWait; }
  // Interpretations that took longer than kLongProcessMs.
  DWORD LongProcesses() const { return m_longProcesses; }
  DWORD Now() const { return m_clock(); }

 private:
  static DWORD RunThreadProc(LPVOID self);
  void Run();

  std::atomic<DWORD> m_highWater{0};
  std::atomic<DWORD> m_longestWait{0};
  std::atomic<DWORD> m_pushed{0};
  std::atomic<DWORD> m_longProcesses{0};
  ITelegramInterpreter* const m_interpreter;
  Clock m_clock;
  std::unique_ptr<CWorkQueue<CTelegramQueueItem, ReleaseReference>> m_queue;
  HANDLE m_exitEvent = nullptr;
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
};

}  // namespace zyl::agent
