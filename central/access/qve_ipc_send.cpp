/*
 * Cuts a message into fragments and writes them one after another into a single shared block. For
 * each fragment the sender waits until the block is free, fills in header and data, and then
 * signals new data; the receiver's buffer-free event starts the next round. The same wait also
 * ends on an abort, a closed receiver, the end of the receiving process or a timeout. The sequence
 * counter and the block are used without a lock here, so calls on one object must come one at a
 * time.
 */
#include "central/access/qve_ipc_send.h"

#include <cstring>

#include "central/access/ipc_block.h"
#include "common/trace_helper.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;

// Reads the id the receive thread publishes in the block: 0 before it starts and after it ends in
// order.
uint32_t ReadReceiverPid(const uint8_t* view) {
  uint32_t pid;
  std::memcpy(&pid, view + kIpcReceiverPidOffset, sizeof pid);
  return pid;
}

// The block header of one message's fragments, without kind and lengths.
IpcBlockHeader MessageHeader(uint32_t sequence, uint32_t address_word, uint16_t low_word,
                             uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                             uint32_t status_word) {
  // Zero initialisation matters: SendStatus leaves both length fields as they are here and so
  // announces a block without data.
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

// S_OK does not prove that sending works, since Finish returns it even without a view. In that
// case mapped_ stays false, and another call starts over instead of returning early.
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

// Same sequence as Initialize, but the object names come from two process ids and a connect id.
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
  // Numbering starts again at 0 with each successful opening of the objects.
  next_sequence_ = 0;
  return S_OK;
}

// Handle and id are cleared together, because ReceiverProcess takes an unchanged id as proof that
// the cached handle still fits.
void CQvEIPCSend::Terminate() {
  objects_.Close();
  mapped_ = false;
  if (receiver_process_) CloseHandle(receiver_process_);
  receiver_process_ = nullptr;
  receiver_pid_ = 0;
}

// Returns a handle that is signalled when the receiver's process ends. It is cached and opened
// again only when the published id changes, as after a restart of the receiver in another process.
// The handle stays owned by this object; callers must not close it. Null with *gone false means
// there is no process to watch.
HANDLE CQvEIPCSend::ReceiverProcess(bool* gone) {
  *gone = false;
  const uint32_t pid = ReadReceiverPid(objects_.view());
  if (pid == receiver_pid_) return receiver_process_;
  if (receiver_process_) CloseHandle(receiver_process_);
  receiver_process_ = nullptr;
  receiver_pid_ = pid;
  if (pid == 0) return nullptr;
  receiver_process_ = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A published receiver that no longer exists never frees the block.
  if (!receiver_process_) *gone = true;
  return receiver_process_;
}

// Waits until the block may be written. S_OK gives the block to the caller, who must fill it and
// signal new data. Every other outcome is E_ABORT, so only the trace tells a timeout from a closed
// receiver. When several events are signalled the lowest index wins, which puts the caller's abort
// first.
HRESULT CQvEIPCSend::WaitForBlock(HANDLE abort_event) {
  bool gone = false;
  HANDLE process = ReceiverProcess(&gone);
  if (!gone) {
    // Receiver-closed comes before buffer-free: after the receive thread has
    // ended, the block is free but nobody reads it any more.
    HANDLE handles[4] = {abort_event, objects_.receiver_closed(), objects_.buffer_free(), process};
    // The process handle stands last so that it can be left out when there is none; a null handle
    // would make the whole wait fail.
    const DWORD count = process ? 4 : 3;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, buffer_free_timeout_);
    if (r == WAIT_OBJECT_0 + 2) {
      // Claims the block: the next wait succeeds only after the receiver has read this fragment
      // and signalled again.
      ResetEvent(objects_.buffer_free());
      return S_OK;
    }
    if (r == WAIT_OBJECT_0) return E_ABORT;
    if (r == WAIT_OBJECT_0 + 1) {
      zyl::QvDTraceHelper::logWarning(kTraceLevel, u"CQvEIPCSend::Send -  receive thread closed");
      return E_ABORT;
    }
    if (r == WAIT_TIMEOUT) {
      zyl::QvDTraceHelper::logWarning(kTraceLevel,
                                      u"CQvEIPCSend::Send -  block of %ls not freed within %u ms",
                                      objects_.mapping_name(), buffer_free_timeout_);
      return E_ABORT;
    }
    // Index 3, the end of the process, falls through to the warning shared with a process that
    // could not be opened.
    if (r != WAIT_OBJECT_0 + 3) {
      zyl::QvDTraceHelper::logWarning(kTraceLevel, u"CQvEIPCSend::Send -  wait failed, error:%u",
                                      GetLastError());
      return E_ABORT;
    }
  }
  zyl::QvDTraceHelper::logWarning(
      kTraceLevel, u"CQvEIPCSend::Send -  receiving process %u has ended", receiver_pid_);
  return E_ABORT;
}

HRESULT CQvEIPCSend::Send(HANDLE abort_event, uint32_t address_word, uint16_t low_word,
                          uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                          const uint8_t* data, uint32_t length) {
  if (!abort_event || !mapped_) return E_FAIL;
  // The number is taken before the checks on the data, so a message refused as empty or too long
  // leaves a gap in the sequence. After kIpcLastSequenceNumber the count returns to 0.
  const uint32_t sequence = next_sequence_;
  next_sequence_ = sequence + 1 > kIpcLastSequenceNumber ? 0 : sequence + 1;
  // An empty message uses up its number but writes nothing.
  if (length == 0 || !data) return E_ABORT;
  if (length > max_message_) {
    zyl::QvDTraceHelper::logError(kTraceLevel,
                                  u"CQvEIPCSend::Send -  message of %u bytes above the limit %u",
                                  length, max_message_);
    return E_INVALIDARG;
  }

  uint8_t* view = objects_.view();
  IpcBlockHeader h =
      MessageHeader(sequence, address_word, low_word, high_word, kind_word, flag_word, 0);
  h.TotalLength = length;

  uint32_t offset = 0;
  while (offset < length) {
    HRESULT hr = WaitForBlock(abort_event);
    // The block is not handed back on failure: a live receiver frees it when
    // it has read the last fragment, and a block written now could be read
    // half-old, half-new by a receiver that is just copying it.
    if (FAILED(hr)) return hr;
    const uint32_t rest = length - offset;
    const uint32_t chunk = rest > kIpcMaxFragment ? kIpcMaxFragment : rest;
    // With M for kIpcMaxFragment, a length of 2M + 5 goes out as first (M), middle (M) and last
    // (5). A length of exactly M is one whole block, and 2M gives first and last with no empty
    // block behind them.
    if (offset == 0) {
      h.BlockKind = chunk == length ? kIpcBlockWhole : kIpcBlockFirst;
    } else {
      h.BlockKind = chunk == rest ? kIpcBlockLast : kIpcBlockMiddle;
    }
    h.FragmentLength = chunk;
    std::memcpy(view, &h, sizeof h);
    std::memcpy(view + kIpcDataStart, data + offset, chunk);
    offset += chunk;
    // Signalled only after header and data are in place, because the receiver reads the block as
    // soon as it wakes.
    SetEvent(objects_.new_data());
  }
  return S_OK;
}

// Sends a result without data: one whole block with only the header written, both lengths 0 and
// the status in StatusWord, which Send sets to 0. It shares the sequence counter with Send, and a
// failed wait uses up the number too.
HRESULT CQvEIPCSend::SendStatus(HANDLE abort_event, uint32_t address_word, uint16_t low_word,
                                uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                                HRESULT status) {
  if (!abort_event || !mapped_) return E_FAIL;
  const uint32_t sequence = next_sequence_;
  next_sequence_ = sequence + 1 > kIpcLastSequenceNumber ? 0 : sequence + 1;
  const HRESULT hr = WaitForBlock(abort_event);
  if (FAILED(hr)) return hr;
  IpcBlockHeader h = MessageHeader(sequence, address_word, low_word, high_word, kind_word,
                                   flag_word, static_cast<uint32_t>(status));
  h.BlockKind = kIpcBlockWhole;
  std::memcpy(objects_.view(), &h, sizeof h);
  SetEvent(objects_.new_data());
  return S_OK;
}
