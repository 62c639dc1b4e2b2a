#include "central/access/rpc_server/server_send_thread.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "central/access/channel/rpc_telegram.h"
#include "central/access/rpc_server/server_data_channel.h"
#include "central/access/rpc_server/server_diagnosis.h"
#include "central/access/rpc_server/sync_call_record.h"
#include "platform/apartment/co_init.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"
#include "common/base/work_queue.h"
#include "common/critical_section.h"

using server_core::kTypeError;
using server_core::kTypeInfo;
using server_core::Trace;

namespace {

struct SendPair {
  CServDataRPC* channel;
  ChannelMessage* message;
};

void DropPair(SendPair* pair, bool fail);

// A pair that leaves the queue unsent fails its synchronous caller.
struct DropUnsent {
  void operator()(SendPair* pair) const { DropPair(pair, true); }
};
using SendQueue = CWorkQueue<SendPair, DropUnsent>;

// What one send thread uses; shared by the thread and the process-wide
// state, so that a detached thread keeps it.
struct SendThreadState {
  SendQueue queue;
  // Held while messages are written: by the thread from taking a group off
  // the queue until it has written it, by a sender that writes its own
  // message while the queue is empty. So order is that of the queue.
  zyl::CCriticalSection order;
  HANDLE exit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE started_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = nullptr;
  DWORD thread_id = 0;
  ~SendThreadState() {
    for (HANDLE h : {exit_event, finished_event, started_event, thread})
      if (h != nullptr) CloseHandle(h);
  }
};

// The process's send-thread record. Built in static storage and never
// destroyed: the last channel may go on a thread that still runs while the
// process exits (the send thread, a handler, a call of the central server)
// after the library's statics have been destroyed, and its Stop must still
// find the lock and the record. Once the last channel has gone it holds
// nothing on the heap, so unloading the library loses nothing.
struct SendThreadGlobals {
  std::mutex start_lock;  // the count and starting or stopping the thread
  uint32_t channels = 0;
  std::mutex state_lock;  // `state` only
  std::shared_ptr<SendThreadState> state;
  // A thread that was stopped from itself and so not waited for.
  std::shared_ptr<SendThreadState> left;
};

SendThreadGlobals& G() {
  alignas(SendThreadGlobals) static unsigned char storage[sizeof(SendThreadGlobals)];
  static SendThreadGlobals* const globals = new (storage) SendThreadGlobals;
  return *globals;
}

std::shared_ptr<SendThreadState> Current() {
  std::lock_guard<std::mutex> hold(G().state_lock);
  return G().state;
}

void DropPair(SendPair* pair, bool fail) {
  ChannelMessage* message = pair->message;
  if (fail && message->Sync != nullptr) pair->channel->SetSyncEvent(message->Sync, E_FAIL);
  FreeChannelMessage(message);
  pair->channel->Release();
  std::free(pair);
}

void Drain(SendThreadState* state) { state->queue.Clear(); }

DWORD SendDataThread(void* argument) {
  // The thread's share of its state.
  std::shared_ptr<SendThreadState> state =
      std::move(*static_cast<std::shared_ptr<SendThreadState>*>(argument));
  delete static_cast<std::shared_ptr<SendThreadState>*>(argument);
  CServDataRPC::CountComThread(1);
  {
    CCoInit com(COINIT_MULTITHREADED);
    Trace(kTypeInfo, 2, u"<QVE> Enter CServDataRPC (SendDataThread) ");
    ResetEvent(state->finished_event);
    SetEvent(state->started_event);
    HANDLE waits[2] = {state->exit_event, state->queue.GetEvent()};
    bool leave = false;
    while (!leave) {
      DWORD got = WaitForMultipleObjects(2, waits, FALSE, INFINITE);  // ended by the exit event
      if (got != WAIT_OBJECT_0 + 1) break;
      SendQueue::Item items[16];
      while (!leave) {
        state->order.Enter();
        const uint16_t taken = state->queue.PopMany(16, items);
        for (uint16_t i = 0; i < taken; ++i) {
          SendQueue::Item pair = std::move(items[i]);
          // After the exit event the rest of the group is dropped unsent.
          if (leave) continue;
          pair->channel->MarkHasSent();
          pair->channel->WriteMessage(pair->message, state->exit_event);
          DropPair(pair.release(), false);
          if (WaitForSingleObject(state->exit_event, 0) == WAIT_OBJECT_0) leave = true;
        }
        state->order.Leave();
        if (taken == 0) break;
      }
    }
    Trace(kTypeInfo, 2, u"<QVE> Leave CServDataRPC (SendDataThread)");
  }
  // A detached thread (stopped from itself) empties what is left.
  Drain(state.get());
  CServDataRPC::CountComThread(-1);
  SetEvent(state->finished_event);
  return 0;
}

}  // namespace

void CServerSendThread::Start() {
  std::lock_guard<std::mutex> hold(G().start_lock);
  if (G().channels++ != 0) return;
  auto state = std::make_shared<SendThreadState>();
  if (!state->exit_event || !state->finished_event || !state->started_event) {
    Trace(kTypeError, 1, u"<QVE> CServDataRPC: send thread not started (no events)");
    return;
  }
  auto* argument = new std::shared_ptr<SendThreadState>(state);
  state->thread = CreateThread(nullptr, 500000, &SendDataThread, argument,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, &state->thread_id);
  if (state->thread == nullptr) {
    delete argument;
    Trace(kTypeError, 1, u"<QVE> CServDataRPC: send thread not started (error %u)", GetLastError());
    return;
  }
  HANDLE waits[2] = {state->started_event, state->thread};
  WaitForMultipleObjects(2, waits, FALSE, INFINITE);  // it signals or ends
  std::lock_guard<std::mutex> publish(G().state_lock);
  G().state = state;
}

void CServerSendThread::Stop() {
  std::lock_guard<std::mutex> hold(G().start_lock);
  if (G().channels == 0 || --G().channels != 0) return;
  std::shared_ptr<SendThreadState> state;
  {
    std::lock_guard<std::mutex> unpublish(G().state_lock);
    state.swap(G().state);
  }
  if (!state) return;
  Trace(kTypeInfo, 2, u"<QVE> CServDataRPC Wait for SendDataThread finished TID=0x%X",
        state->thread_id);
  SetEvent(state->exit_event);
  // On the send thread itself (it dropped the last channel's last
  // reference) the thread is left to finish on its own.
  if (state->thread_id == GetCurrentThreadId()) {
    G().left = std::move(state);
    return;
  }
  const HANDLE end = state->thread != nullptr ? state->thread : state->finished_event;
  while (WaitForSingleObject(end, 10000) == WAIT_TIMEOUT) {  // a write is bounded
    Trace(kTypeError, 1,
          u"<QVE> CServDataRPC::CloseThreads (SendDataThread) remove TIMEOUT(10s) TID=0x%X",
          state->thread_id);
  }
  Drain(state.get());
}

bool CServerSendThread::WaitLeftThreadEnded(DWORD timeout) {
  std::shared_ptr<SendThreadState> left;
  {
    std::lock_guard<std::mutex> hold(G().start_lock);
    left = G().left;
  }
  if (!left || left->thread == nullptr || left->thread_id == GetCurrentThreadId()) return true;
  if (WaitForSingleObject(left->thread, timeout) != WAIT_OBJECT_0) return false;
  std::lock_guard<std::mutex> hold(G().start_lock);
  if (G().left == left) G().left.reset();
  return true;
}

namespace {

// Gives a request with borrowed data a copy of its own (as NewSendRequest
// makes it); false when memory runs out.
bool OwnData(SendRequest* request) {
  if (request == nullptr || request->Data == nullptr || request->Length == 0) return true;
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(request->Length) + 2));
  if (copy == nullptr) return false;
  std::memcpy(copy, request->Data, request->Length);
  copy[request->Length] = 0;
  copy[request->Length + 1] = 0;
  request->Data = copy;
  return true;
}

}  // namespace

HRESULT CServerSendThread::Queue(CServDataRPC* channel, ChannelMessage* message, bool borrowed) {
  std::shared_ptr<SendThreadState> state = Current();
  if (!state || WaitForSingleObject(state->exit_event, 0) == WAIT_OBJECT_0) return E_FAIL;
  auto* pair = static_cast<SendPair*>(std::malloc(sizeof(SendPair)));
  if (pair == nullptr) return E_OUTOFMEMORY;
  pair->channel = channel;
  pair->message = message;
  // A queued message outlives the caller's bytes.
  auto push = [&] {
    if (borrowed && !OwnData(message->Send)) {
      std::free(pair);
      return E_OUTOFMEMORY;
    }
    state->queue.Push(SendQueue::Item(pair));
    return S_OK;
  };
  // Written here, on the sender's thread, when nothing is queued ahead, the
  // thread is idle and the channel takes the whole telegram without a wait.
  // Packing happens outside the lock.
  const SendRequest* request = message->Send;
  if (request != nullptr && state->queue.IsEmpty() && channel->CanWriteAtOnce(request->Length)) {
    CServDataRPC::PackedMessage packed;
    if (SUCCEEDED(channel->PackMessage(*message, &packed)) && state->order.TryEnter()) {
      // Looked at again under the lock: the thread takes and writes its
      // groups while holding it.
      if (state->queue.IsEmpty() && channel->CanWriteAtOnce(packed.length)) {
        channel->MarkHasSent();
        channel->WritePacked(message, &packed, state->exit_event);
        state->order.Leave();
        if (borrowed) message->Send->Data = nullptr;
        DropPair(pair, false);
        return S_OK;
      }
      const HRESULT hr = push();
      state->order.Leave();
      packed.Release();
      return hr;
    }
    packed.Release();
  }
  return push();
}

bool CServerSendThread::Running() {
  std::shared_ptr<SendThreadState> state = Current();
  return state && WaitForSingleObject(state->finished_event, 0) != WAIT_OBJECT_0;
}

bool CServerSendThread::OnSendThread() {
  std::shared_ptr<SendThreadState> state = Current();
  return state && state->thread_id == GetCurrentThreadId();
}
