#include "central/access/channel/qve_ipc_send.h"

#include <cstring>

#include "central/access/channel/ipc_block.h"
#include "central/access/channel/ipc_ring.h"
#include "common/base/uncached_copy.h"
#include "common/trace_helper.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;
constexpr uint32_t kWakeReceiverAt = kIpcRingBlocks / 2;

// The block header of one message's fragments, without kind and lengths.
IpcBlockHeader MessageHeader(uint32_t sequence, uint32_t address_word, uint16_t low_word,
                             uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                             uint32_t status_word) {
  IpcBlockHeader h{};
  h.DataStart = kIpcDataStart;
  h.MaxFragment = kIpcMaxFragment;
  h.SequenceNumber = sequence;
  h.AddressWord = address_word;
  h.LowWord = low_word;
  h.HighWord = high_word;
  h.KindWord = kind_word;
  h.FlagWord = flag_word;
  h.StatusWord = status_word;
  return h;
}

}  // namespace

CQvEIPCSend::~CQvEIPCSend() { Terminate(); }

HRESULT CQvEIPCSend::Initialize(uint32_t process_id, uint16_t server_id, uint16_t client_id,
                                uint16_t connect_id, uint32_t direction) {
  if (mapped_) return S_OK;
  Terminate();
  HRESULT hr = objects_.BuildNames(process_id, server_id, client_id, connect_id, direction);
  if (SUCCEEDED(hr)) hr = objects_.Open();
  if (FAILED(hr)) {
    objects_.Close();
    zyl::QvDTraceHelper::logError(kTraceLevel, u"CQvEIPCSend::Initialize -  Failed !, hr:0x%x, %ls",
                                  static_cast<unsigned>(hr), objects_.mapping_name());
    return hr;
  }
  return Finish(u"Initialize");
}

HRESULT CQvEIPCSend::InitializeLocal(uint32_t first_process_id, uint32_t second_process_id,
                                     uint16_t connect_id, uint32_t direction) {
  if (mapped_) return S_OK;
  Terminate();
  HRESULT hr = objects_.BuildLocalNames(first_process_id, second_process_id, connect_id, direction);
  if (SUCCEEDED(hr)) hr = objects_.Open();
  if (FAILED(hr)) {
    objects_.Close();
    zyl::QvDTraceHelper::logError(kTraceLevel,
                                  u"CQvEIPCSend::InitializeLocal -  Failed !, hr:0x%x, %ls",
                                  static_cast<unsigned>(hr), objects_.mapping_name());
    return hr;
  }
  return Finish(u"InitializeLocal");
}

HRESULT CQvEIPCSend::Finish(const WCHAR* operation) {
  // A view that cannot be mapped leaves the sender initialised but unusable:
  // every send fails with E_FAIL.
  mapped_ = objects_.MapView();
  if (!mapped_) {
    zyl::QvDTraceHelper::logError(kTraceLevel, u"CQvEIPCSend::%ls - no view of %ls, error:%u",
                                  operation, objects_.mapping_name(), GetLastError());
  }
  next_sequence_ = 0;
  return S_OK;
}

void CQvEIPCSend::Terminate() {
  bell_.Reset();
  objects_.Close();
  mapped_ = false;
  if (receiver_process_) CloseHandle(receiver_process_);
  receiver_process_ = nullptr;
  receiver_pid_ = 0;
}

HANDLE CQvEIPCSend::ReceiverProcess(bool* gone) {
  *gone = false;
  const uint32_t pid = IpcRing(objects_.view()).control()->receiver_pid.load();
  if (pid == receiver_pid_) return receiver_process_;
  if (receiver_process_) CloseHandle(receiver_process_);
  receiver_process_ = nullptr;
  receiver_pid_ = pid;
  if (pid == 0) return nullptr;
  receiver_process_ = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A published receiver that no longer exists never makes room.
  if (!receiver_process_) *gone = true;
  return receiver_process_;
}

CQvEIPCSend::Wake CQvEIPCSend::Wait(HANDLE abort_event, bool for_room, DWORD timeout) {
  bool gone = false;
  HANDLE process = ReceiverProcess(&gone);
  if (gone) return Wake::kReceiverEnded;
  // In this order of priority: the caller's abort, the receiver's end
  // (closed or died) before the room it may have left behind.
  HANDLE handles[4];
  Wake meaning[4];
  DWORD count = 0;
  const auto add = [&](HANDLE h, Wake w) {
    handles[count] = h;
    meaning[count++] = w;
  };
  add(abort_event, Wake::kAbort);
  add(objects_.receiver_closed(), Wake::kClosed);
  if (process) add(process, Wake::kReceiverEnded);
  if (for_room) add(objects_.buffer_free(), Wake::kRoom);
  const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeout);
  if (r - WAIT_OBJECT_0 < count) return meaning[r - WAIT_OBJECT_0];
  return r == WAIT_TIMEOUT ? Wake::kTimeout : Wake::kFailed;
}

HRESULT CQvEIPCSend::Refuse(Wake wake) {
  switch (wake) {
    case Wake::kAbort:
      break;
    case Wake::kClosed:
      zyl::QvDTraceHelper::logWarning(kTraceLevel, u"CQvEIPCSend::Send -  receive thread closed");
      break;
    case Wake::kReceiverEnded:
      zyl::QvDTraceHelper::logWarning(
          kTraceLevel, u"CQvEIPCSend::Send -  receiving process %u has ended", receiver_pid_);
      break;
    case Wake::kTimeout:
      zyl::QvDTraceHelper::logWarning(kTraceLevel,
                                      u"CQvEIPCSend::Send -  no room in %ls within %u ms",
                                      objects_.mapping_name(), buffer_free_timeout_);
      break;
    default:
      zyl::QvDTraceHelper::logWarning(kTraceLevel, u"CQvEIPCSend::Send -  wait failed, error:%u",
                                      GetLastError());
      break;
  }
  return E_ABORT;
}

HRESULT CQvEIPCSend::CheckReceiver(HANDLE abort_event) {
  const Wake wake = Wait(abort_event, false, 0);
  return wake == Wake::kTimeout ? S_OK : Refuse(wake);
}

HRESULT CQvEIPCSend::WaitForBlock(HANDLE abort_event, uint8_t** block) {
  IpcRing ring(objects_.view());
  std::atomic<uint32_t>& waiting = ring.control()->sender_waiting;
  for (;;) {
    IpcRing::State state = ring.NextFree(block);
    if (state == IpcRing::State::kFull) {
      // Announce the sleep, then look again: the receiver makes room and
      // then reads the announcement, so one of the two sees the other.
      ResetEvent(objects_.buffer_free());
      waiting.store(1);
      state = ring.NextFree(block);
      if (state == IpcRing::State::kFull) {
        const Wake wake = Wait(abort_event, true, buffer_free_timeout_);
        waiting.store(0);
        if (wake != Wake::kRoom) return Refuse(wake);
        continue;
      }
      waiting.store(0);
    }
    if (state == IpcRing::State::kReady) return S_OK;
    zyl::QvDTraceHelper::logError(kTraceLevel,
                                  u"CQvEIPCSend::Send -  ring of %ls out of order (%u blocks)",
                                  objects_.mapping_name(), ring.Filled());
    // The receiver puts the indices right when it looks at them next.
    WakeReceiver();
    return E_ABORT;
  }
}

void CQvEIPCSend::Publish(bool last) {
  IpcRing ring(objects_.view());
  // A sleeping receiver is woken for a message's last block, or once half
  // the ring is filled (before the sender can find it full and sleep
  // itself): one wake-up per message or per half ring, not per block.
  const uint32_t filled = ring.Publish();
  if ((last || filled >= kWakeReceiverAt) && ring.ReceiverSleeps()) WakeReceiver();
}

void CQvEIPCSend::WakeReceiver() {
  SetEvent(objects_.new_data());
  // After "N": a receiver whose pool waits on its bell looks at the ring.
  bell_.Ring(IpcRing(objects_.view()).control()->bell.load());
}

HRESULT CQvEIPCSend::Send(HANDLE abort_event, uint32_t address_word, uint16_t low_word,
                          uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                          const uint8_t* data, uint32_t length) {
  const IpcSendPiece whole{data, data ? length : 0};
  return SendPieces(abort_event, address_word, low_word, high_word, kind_word, flag_word, &whole,
                    1);
}

HRESULT CQvEIPCSend::SendPieces(HANDLE abort_event, uint32_t address_word, uint16_t low_word,
                                uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                                const IpcSendPiece* pieces, uint32_t count) {
  if (!abort_event || !mapped_) return E_FAIL;
  if (count > kMostPieces || (count > 0 && pieces == nullptr)) return E_INVALIDARG;
  const uint32_t sequence = next_sequence_;
  next_sequence_ = sequence + 1 > kIpcLastSequenceNumber ? 0 : sequence + 1;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].length > 0 && pieces[i].data == nullptr) return E_INVALIDARG;
    total += pieces[i].length;
  }
  // An empty message uses up its number but writes nothing.
  if (total == 0) return E_ABORT;
  if (total > max_message_) {
    zyl::QvDTraceHelper::logError(kTraceLevel,
                                  u"CQvEIPCSend::Send -  message of %llu bytes above the limit %u",
                                  static_cast<unsigned long long>(total), max_message_);
    return E_INVALIDARG;
  }
  const uint32_t length = static_cast<uint32_t>(total);
  HRESULT hr = CheckReceiver(abort_event);
  if (FAILED(hr)) return hr;

  IpcBlockHeader h =
      MessageHeader(sequence, address_word, low_word, high_word, kind_word, flag_word, 0);
  h.TotalLength = length;
  uint32_t offset = 0;
  uint32_t piece = 0;      // the piece the next byte comes from
  uint32_t in_piece = 0;   // and its place in it
  // A large message that fits the ring goes into the blocks with
  // non-temporal stores: the receiver's core read those lines last, and a
  // plain store would first take each of them back from its cache
  // (zyl::CopyUncached). One longer than the ring is read while it is
  // written, the receiver right behind the sender: there the lines are
  // better left in the caches.
  const bool uncached = length >= zyl::kUncachedCopyMin &&
                        length <= static_cast<uint64_t>(kIpcRingBlocks) * kIpcMaxFragment;
  const size_t plain_below = uncached ? 0 : SIZE_MAX;
  while (offset < length) {
    uint8_t* block = nullptr;
    // A failure leaves the fragments published so far in the ring: the
    // receiver discards them when the next message starts.
    hr = WaitForBlock(abort_event, &block);
    if (FAILED(hr)) return hr;
    const uint32_t rest = length - offset;
    const uint32_t chunk = rest > kIpcMaxFragment ? kIpcMaxFragment : rest;
    if (offset == 0) {
      h.BlockKind = chunk == length ? kIpcBlockWhole : kIpcBlockFirst;
    } else {
      h.BlockKind = chunk == rest ? kIpcBlockLast : kIpcBlockMiddle;
    }
    h.FragmentLength = chunk;
    std::memcpy(block, &h, sizeof h);
    uint8_t* out = block + kIpcDataStart;
    for (uint32_t filled = 0; filled < chunk;) {
      const uint32_t left = pieces[piece].length - in_piece;
      if (left == 0) {
        ++piece;
        in_piece = 0;
        continue;
      }
      const uint32_t take = left < chunk - filled ? left : chunk - filled;
      zyl::CopyUncached(out + filled, pieces[piece].data + in_piece, take, plain_below);
      filled += take;
      in_piece += take;
    }
    offset += chunk;
    Publish(offset == length);
  }
  return S_OK;
}

bool CQvEIPCSend::HasRoomFor(uint32_t length) const {
  if (!mapped_) return false;
  const uint32_t filled = IpcRing(objects_.view()).Filled();
  if (filled > kIpcRingBlocks) return false;
  const uint32_t blocks =
      length == 0 ? 1 : length / kIpcMaxFragment + (length % kIpcMaxFragment != 0 ? 1 : 0);
  return blocks <= kIpcRingBlocks - filled;
}

HRESULT CQvEIPCSend::SendStatus(HANDLE abort_event, uint32_t address_word, uint16_t low_word,
                                uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                                HRESULT status) {
  if (!abort_event || !mapped_) return E_FAIL;
  const uint32_t sequence = next_sequence_;
  next_sequence_ = sequence + 1 > kIpcLastSequenceNumber ? 0 : sequence + 1;
  HRESULT hr = CheckReceiver(abort_event);
  uint8_t* block = nullptr;
  if (SUCCEEDED(hr)) hr = WaitForBlock(abort_event, &block);
  if (FAILED(hr)) return hr;
  IpcBlockHeader h = MessageHeader(sequence, address_word, low_word, high_word, kind_word,
                                   flag_word, static_cast<uint32_t>(status));
  h.BlockKind = kIpcBlockWhole;
  std::memcpy(block, &h, sizeof h);
  Publish(true);
  return S_OK;
}
