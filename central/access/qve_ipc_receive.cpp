/*
 * Runs the thread that takes blocks out of a shared view, joins them into messages and passes
 * these to a callback. Both initialisers build the object names and meet in Start, which opens the
 * objects, creates the thread and waits until it reports its start. From then on the thread works
 * alone, driven by the stop and new-data events. Terminate joins it before it closes the channel
 * objects and clears the callbacks, because the thread uses both until its last step.
 */
#include "central/access/qve_ipc_receive.h"

#include <cstring>

#include "common/trace_helper.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;
// Bytes of address space to reserve, not to commit, because of the flag passed to CreateThread.
constexpr SIZE_T kReceiveStack = 500000;
// The thread signals its start right after mapping its view.
constexpr DWORD kStartTimeout = 50000;

// Id 0 means that no receiver is running; the sender then waits without a process handle to watch.
void PublishReceiver(uint8_t* view, uint32_t pid) {
  std::memcpy(view + kIpcReceiverPidOffset, &pid, sizeof pid);
}

}  // namespace

CQvEIPCReceive::~CQvEIPCReceive() {
  Terminate();
  if (stop_) CloseHandle(stop_);
  stop_ = nullptr;
}

// On a running receiver this returns S_OK and ignores the new arguments; call Terminate first to
// change them. Otherwise Terminate clears what an earlier attempt left.
HRESULT CQvEIPCReceive::Initialize(IpcDataCallback data_callback,
                                   IpcPrefixSizeCallback prefix_callback, void* context,
                                   uint32_t process_id, uint16_t server_id, uint16_t client_id,
                                   uint16_t connect_id, uint32_t direction) {
  if (mapped_.load()) return S_OK;
  Terminate();
  HRESULT hr = objects_.BuildNames(process_id, server_id, client_id, connect_id, direction);
  if (FAILED(hr)) return hr;
  return Start(data_callback, prefix_callback, context, u"Initialize");
}

HRESULT CQvEIPCReceive::InitializeLocal(IpcDataCallback data_callback,
                                        IpcPrefixSizeCallback prefix_callback, void* context,
                                        uint32_t first_process_id, uint32_t second_process_id,
                                        uint16_t connect_id, uint32_t direction) {
  if (mapped_.load()) return S_OK;
  Terminate();
  HRESULT hr = objects_.BuildLocalNames(first_process_id, second_process_id, connect_id, direction);
  if (FAILED(hr)) return hr;
  return Start(data_callback, prefix_callback, context, u"InitializeLocal");
}

HRESULT CQvEIPCReceive::Start(IpcDataCallback data_callback, IpcPrefixSizeCallback prefix_callback,
                              void* context, const WCHAR* operation) {
  HRESULT hr = objects_.Open();
  if (SUCCEEDED(hr)) {
    // Everything the thread reads must be set before CreateThread.
    context_ = context;
    data_callback_ = data_callback;
    prefix_callback_ = prefix_callback;
    dropped_ = 0;
    // The stop event is manual-reset and outlives Terminate, so a restart must clear it or the new
    // thread would leave its loop at once.
    if (!stop_) stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_) ResetEvent(stop_);
    started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_ && started_) {
      thread_ = CreateThread(nullptr, kReceiveStack, &CQvEIPCReceive::ReceiveThread, this,
                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
    hr = E_FAIL;
    if (thread_) {
      // Waiting on the thread as well ends the wait early if it exits without signalling. If both
      // are signalled, the lower index, the start event, wins.
      HANDLE waits[2] = {started_, thread_};
      if (WaitForMultipleObjects(2, waits, FALSE, kStartTimeout) == WAIT_OBJECT_0) hr = S_OK;
    }
    if (started_) CloseHandle(started_);
    started_ = nullptr;
    if (SUCCEEDED(hr) && !mapped_.load()) hr = E_FAIL;  // the thread could not map its view
  }
  if (FAILED(hr)) {
    Terminate();
    zyl::QvDTraceHelper::logError(kTraceLevel, u"CQvEIPCReceive::%ls -  Failed !, hr:0x%x, %ls",
                                  operation, static_cast<unsigned>(hr), objects_.mapping_name());
  }
  return hr;
}

void CQvEIPCReceive::Terminate() {
  if (thread_) {
    SetEvent(stop_);
    // No bound: the thread leaves its loop as soon as it sees the stop event;
    // only a data callback that never returns could hold it.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  objects_.Close();
  mapped_ = false;
  context_ = nullptr;
  data_callback_ = nullptr;
  prefix_callback_ = nullptr;
}

DWORD CQvEIPCReceive::ReceiveThread(void* self) {
  static_cast<CQvEIPCReceive*>(self)->Receive();
  return 0;
}

void CQvEIPCReceive::Receive() {
  if (!objects_.MapView()) {
    SetEvent(started_);
    return;
  }
  uint8_t* view = objects_.view();
  // Asked once per run, on the receive thread and before the start is signalled, so a slow
  // callback holds up Start.
  const uint16_t prefix = prefix_callback_ ? prefix_callback_(context_) : 0;
  IpcReassembler reassembler(prefix, max_message_);
  // A receiver that ended before this one left "D" set.
  ResetEvent(objects_.receiver_closed());
  PublishReceiver(view, GetCurrentProcessId());
  // Must precede the start signal, because Start reads this flag as soon as it wakes.
  mapped_ = true;
  SetEvent(started_);

  HANDLE waits[2] = {stop_, objects_.new_data()};
  uint32_t dropped_run = 0;
  for (;;) {
    // No bound: the owner's Terminate sets the stop event.
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 + 1) break;
    // Reset before the block is freed: once it is free, the sender may write and signal the next
    // fragment, and a later reset would lose that signal.
    ResetEvent(objects_.new_data());
    const WCHAR* why = nullptr;
    const IpcReassembler::Result result = reassembler.Accept(view, kIpcMappingSize, &why);
    SetEvent(objects_.buffer_free());
    if (result == IpcReassembler::Result::kDropped) {
      // One trace line per run of refused blocks: the rest of a refused
      // message would repeat it for every fragment.
      if (dropped_run == 0) {
        zyl::QvDTraceHelper::logWarning(kTraceLevel, u"CQvEIPCReceive - block of %ls refused: %ls",
                                        objects_.mapping_name(), why ? why : u"");
      }
      ++dropped_run;
      ++dropped_;
      continue;
    }
    dropped_run = 0;
    if (result != IpcReassembler::Result::kComplete) continue;
    IpcBlockHeader header;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    reassembler.TakeMessage(&header, &buffer, &length);
    uint32_t owned = 1;
    // The callback keeps the buffer by setting owned to 0. Without a callback the value stays 1
    // and the message is freed here.
    if (data_callback_) data_callback_(context_, &header, buffer, length, &owned);
    if (owned == 1) IpcMemFree(buffer);
  }
  // Unpublish before announcing the end, so that a sender that wakes on "D"
  // does not find a stale id.
  PublishReceiver(view, 0);
  // Closed is signalled before free, so that a waiting sender does not take the block for a
  // message nobody will read.
  SetEvent(objects_.receiver_closed());
  SetEvent(objects_.buffer_free());
  reassembler.Discard();
  objects_.UnmapView();
}
