#include "agent/telegram_receive_queue.h"

#include "agent/secret_mask.h"
#include "common/trace_helper.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "common/base/work_queue.h"

namespace zyl::agent {

namespace {

constexpr DWORD kTraceLevel = 0x10000;

DWORD TickCount() { return GetTickCount(); }

}  // namespace

CTelegramQueueItem::CTelegramQueueItem(const WCHAR* text, WORD version, DWORD enqueue_time)
    : m_text(text != nullptr ? text : u""), m_enqueueTime(enqueue_time), m_version(version) {}

CTelegramReceiveQueue::CTelegramReceiveQueue(ITelegramInterpreter* interpreter, Clock clock)
    : m_interpreter(interpreter),
      m_clock(clock != nullptr ? clock : &TickCount),
      m_queue(std::make_unique<CWorkQueue<CTelegramQueueItem, ReleaseReference>>()) {
  StartThread();
}

CTelegramReceiveQueue::~CTelegramReceiveQueue() {
  StopThread();
  Cleanup();
}

HRESULT CTelegramReceiveQueue::StartThread() {
  if (m_thread != nullptr) return S_OK;
  m_highWater = 0;
  m_longestWait = 0;
  m_pushed = 0;
  m_longProcesses = 0;
  m_exitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_exitEvent != nullptr) {
    m_thread = CreateThread(nullptr, 0, &RunThreadProc, this, 0, &m_threadId);
  }
  if (m_thread == nullptr) {
    QvDTraceHelper::logError(kTraceLevel,
                             u"CTelegramReceiveQueue::StartThread() - create RunThreadProc FAILED");
    if (m_exitEvent != nullptr) CloseHandle(m_exitEvent);
    m_exitEvent = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

void CTelegramReceiveQueue::StopThread() {
  if (m_thread == nullptr) return;
  SetEvent(m_exitEvent);
  if (WaitForSingleObject(m_thread, kStopWarningMs) != WAIT_OBJECT_0) {
    QvDTraceHelper::logError(kTraceLevel,
                             u"CTelegramReceiveQueue::StopThread() - Timeout(10s) - waiting for "
                             u"TID[%d] to finish its telegram",
                             static_cast<int>(m_threadId));
    // No bound: the worker is inside the agent's interpreter, which must
    // not be left running on an agent that goes away.
    WaitForSingleObject(m_thread, INFINITE);
  }
  CloseHandle(m_thread);
  CloseHandle(m_exitEvent);
  m_thread = nullptr;
  m_exitEvent = nullptr;
  m_threadId = 0;
}

void CTelegramReceiveQueue::Restart() {
  StopThread();
  Cleanup();
  StartThread();
}

void CTelegramReceiveQueue::Cleanup() {
  QvDTraceHelper::logDebug(kTraceLevel,
                           u"CTelegramReceiveQueue::Cleanup - clear pending Telegrams:%d , High "
                           u"water: queue size:%d, max wait:%d ms",
                           static_cast<int>(Size()), static_cast<int>(m_highWater.load()),
                           static_cast<int>(m_longestWait.load()));
  m_queue->Clear();
}

DWORD CTelegramReceiveQueue::Push(CTelegramQueueItem* item) {
  item->AddRef();
  const DWORD sequence = ++m_pushed;
  item->m_sequence = sequence;
  m_queue->Push(std::unique_ptr<CTelegramQueueItem, ReleaseReference>(item));
  const DWORD size = Size();
  DWORD high = m_highWater.load();
  while (size > high && !m_highWater.compare_exchange_weak(high, size)) {
  }
  return sequence;
}

DWORD CTelegramReceiveQueue::Size() const { return static_cast<DWORD>(m_queue->GetCount()); }

DWORD CTelegramReceiveQueue::RunThreadProc(LPVOID self) {
  static_cast<CTelegramReceiveQueue*>(self)->Run();
  return 0;
}

void CTelegramReceiveQueue::Run() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const HANDLE waits[] = {m_exitEvent, m_queue->GetEvent()};
  bool leave = false;
  while (!leave) {
    // No bound: the worker sleeps until a telegram or the stop arrives.
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0 + 1) break;
    while (auto item = m_queue->Pop()) {
      const DWORD start = m_clock();
      const DWORD wait = start - item->EnqueueTime();
      DWORD longest = m_longestWait.load();
      while (wait > longest && !m_longestWait.compare_exchange_weak(longest, wait)) {
      }
      m_interpreter->interpretTelegramFrom(item->Text().c_str(), item->Version(), item->Origin());
      const DWORD process = m_clock() - start;
      QvDTraceHelper::logDebug(kTraceLevel,
                               u"CTelegramReceiveQueue::Run - V%d Telegram(#%d) processed, "
                               u"time[ms](queue:%d, process:%d), remaining items:%d",
                               item->Version(), static_cast<int>(item->Sequence()),
                               static_cast<int>(wait), static_cast<int>(process),
                               static_cast<int>(Size()));
      if (process > kLongProcessMs) {
        ++m_longProcesses;
        QvDTraceHelper::logWarning(kTraceLevel,
                                   u"CTelegramReceiveQueue::Run - long process time detected: %d "
                                   u"ms for Tele: %ls",
                                   static_cast<int>(process), MaskSecrets(item->Text()).c_str());
      }
      item.reset();
      if (WaitForSingleObject(m_exitEvent, 0) == WAIT_OBJECT_0) {
        leave = true;
        break;
      }
    }
  }
  QvDTraceHelper::logDebug(kTraceLevel,
                           u"CTelegramReceiveQueue::Run - exit event received, remaining queue "
                           u"items:%d",
                           static_cast<int>(Size()));
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace zyl::agent
