#include "central/access/channel/qve_ipc_receive.h"

#include <cstring>

#include "central/access/channel/ipc_ring.h"
#include "common/trace_helper.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;

// The sender sleeps on a full ring; it is woken once half the ring is free,
// and whenever the receiver is about to do anything but read blocks (run a
// callback, sleep), so that it never sleeps while the receiver cannot wake it.
constexpr uint32_t kWakeSenderBelow = kIpcRingBlocks / 2;
// Blocks taken in one Drain before the pool's other channels get a turn.
constexpr uint32_t kBlocksPerDrain = kIpcRingBlocks;
}  // namespace

CQvEIPCReceive::~CQvEIPCReceive() { Terminate(); }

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
    context_ = context;
    data_callback_ = data_callback;
    prefix_callback_ = prefix_callback;
    dropped_ = 0;
    dropped_run_ = 0;
    stopping_ = false;
    hr = E_FAIL;
    if (objects_.MapView()) {
      IpcRingControl* control = IpcRing(objects_.view()).control();
      reassembler_.emplace(prefix_callback_ ? prefix_callback_(context_) : 0, max_message_);
      // A receiver that ended before this one left "D" set.
      ResetEvent(objects_.receiver_closed());
      control->receiver_pid.store(GetCurrentProcessId());
      mapped_ = true;
      // Asleep until the sender sets "N" (or the ring already holds blocks).
      ResetEvent(objects_.new_data());
      control->receiver_waiting.store(1);
      uint64_t bell = 0;
      slot_ = ipc_receive_pool::AddRung(this, objects_.new_data(), &bell);
      if (slot_) {
        hr = S_OK;
        // Blocks published before the sender could see the reference rang
        // no bell: the pool looks at a ring that holds any (the sender
        // publishes, then reads the reference; this side stores it, then
        // reads the indices).
        bell_reference_ = bell;
        control->bell.store(bell);
        if (bell != 0 && IpcRing(objects_.view()).Filled() != 0) ipc_receive_pool::Ring(slot_);
      }
    }
  }
  if (FAILED(hr)) {
    Terminate();
    zyl::QvDTraceHelper::logError(kTraceLevel, u"CQvEIPCReceive::%ls -  Failed !, hr:0x%x, %ls",
                                  operation, static_cast<unsigned>(hr), objects_.mapping_name());
  }
  return hr;
}

void CQvEIPCReceive::Terminate() {
  stopping_ = true;
  if (mapped_.load()) IpcRing(objects_.view()).control()->bell.store(0);
  ipc_receive_pool::Remove(slot_);
  slot_ = nullptr;
  if (mapped_.load()) {
    // Unpublish before announcing the end, so that a sender that wakes on "D"
    // does not find a stale id.
    IpcRingControl* control = IpcRing(objects_.view()).control();
    control->receiver_waiting.store(0);
    control->receiver_pid.store(0);
    SetEvent(objects_.receiver_closed());
    SetEvent(objects_.buffer_free());
    mapped_ = false;
  }
  reassembler_.reset();
  objects_.UnmapView();
  objects_.Close();
  context_ = nullptr;
  data_callback_ = nullptr;
  prefix_callback_ = nullptr;
}

bool CQvEIPCReceive::BeginOwnWait() {
  if (!mapped_.load() || stopping_.load() || bell_reference_ == 0) return false;
  if (!ipc_receive_pool::Borrow(slot_)) return false;
  // From here on a sender that publishes sets "N" only (receiver_waiting
  // stays 1 from the last Drain); a ring it read before this store finds
  // the channel borrowed and is run on the give-back.
  IpcRing(objects_.view()).control()->bell.store(0);
  own_ = true;
  return true;
}

DWORD CQvEIPCReceive::WaitOwn(HANDLE done, DWORD timeout) {
  const ULONGLONG start = GetTickCount64();
  const auto left = [&]() -> DWORD {
    if (timeout == INFINITE) return INFINITE;
    const ULONGLONG spent = GetTickCount64() - start;
    return spent >= timeout ? 0 : static_cast<DWORD>(timeout - spent);
  };
  for (;;) {
    if (!own_) return WaitForSingleObject(done, left());
    HANDLE handles[2] = {done, objects_.new_data()};
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, left());
    if (r != WAIT_OBJECT_0 + 1) return r;
    // Every message that came, in order; the awaited one signals `done`.
    if (!ipc_receive_pool::RunBorrowed(slot_)) EndOwnWait();
    if (WaitForSingleObject(done, 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
  }
}

void CQvEIPCReceive::EndOwnWait() {
  if (!own_) return;
  own_ = false;
  IpcRingControl* control = IpcRing(objects_.view()).control();
  control->bell.store(bell_reference_);
  // Terminate sets stopping_ before it withdraws the reference: either it
  // withdraws after this store, or this thread sees stopping_ here.
  if (stopping_.load()) control->bell.store(0);
  // Blocks published while the reference was withdrawn rang nothing: the
  // give-back looks at the ring (HasWork) after the store above.
  ipc_receive_pool::GiveBack(slot_);
}

bool CQvEIPCReceive::MoreWaiting() const {
  return mapped_.load() && IpcRing(objects_.view()).Filled() != 0;
}

bool CQvEIPCReceive::HasWork() const {
  return stopping_.load(std::memory_order_relaxed) || IpcRing(objects_.view()).Filled() != 0;
}

IpcPooledRole::Step CQvEIPCReceive::Drain() {
  IpcRing ring(objects_.view());
  IpcRingControl* control = ring.control();
  IpcReassembler& reassembler = *reassembler_;
  // Awake: the sender need not set "N" for the blocks it publishes now.
  control->receiver_waiting.store(0);
  const auto wake_sender = [&] {
    if (control->sender_waiting.load() != 0) SetEvent(objects_.buffer_free());
  };
  for (uint32_t taken = 0; taken < kBlocksPerDrain; ++taken) {
    if (stopping_.load(std::memory_order_relaxed)) return Step::kEnded;
    const uint8_t* block = nullptr;
    IpcRing::State state = ring.NextFilled(&block);
    if (state == IpcRing::State::kEmpty) {
      wake_sender();
      // Announce the sleep, then look again: the sender publishes and then
      // reads the announcement, so one of the two sees the other.
      ResetEvent(objects_.new_data());
      control->receiver_waiting.store(1);
      if (ring.NextFilled(&block) == IpcRing::State::kEmpty) return Step::kSleep;
      control->receiver_waiting.store(0);
      continue;
    }
    if (state == IpcRing::State::kCorrupt) {
      // Indices that no sender of ours writes: whatever they claim to hold is
      // dropped, and the ring starts again behind the last published block.
      const uint32_t filled = ring.Filled();
      ring.SkipAll();
      reassembler.Discard();
      wake_sender();
      zyl::QvDTraceHelper::logWarning(
          kTraceLevel, u"CQvEIPCReceive - ring of %ls out of order (%u blocks), skipped",
          objects_.mapping_name(), filled);
      dropped_run_ = 1;
      ++dropped_;
      continue;
    }
    const WCHAR* why = nullptr;
    const IpcReassembler::Result result = reassembler.Accept(block, kIpcBlockSize, &why);
    if (ring.Release() < kWakeSenderBelow) wake_sender();
    if (result == IpcReassembler::Result::kDropped) {
      // One trace line per run of refused blocks: the rest of a refused
      // message would repeat it for every fragment.
      if (dropped_run_ == 0) {
        zyl::QvDTraceHelper::logWarning(kTraceLevel, u"CQvEIPCReceive - block of %ls refused: %ls",
                                        objects_.mapping_name(), why ? why : u"");
      }
      ++dropped_run_;
      ++dropped_;
      continue;
    }
    dropped_run_ = 0;
    if (result != IpcReassembler::Result::kComplete) continue;
    IpcBlockHeader header;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    reassembler.TakeMessage(&header, &buffer, &length);
    wake_sender();
    uint32_t owned = 1;
    if (data_callback_) data_callback_(context_, &header, buffer, length, &owned);
    if (owned == 1) IpcMemFree(buffer);
    // The callback lent the run and another thread has it: nothing of this
    // object is touched any more.
    if (ipc_receive_pool::RunLost()) return Step::kHandedOn;
  }
  return Step::kAgain;
}
