#include "transport/shm/sh_mem_base.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "common/base/global_file_mapping.h"
#include "platform/base/access_rights.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/process.h"
#include "platform/thread/thread.h"
#include "transport/shm/shm_trace.h"

namespace gorlin {

// The records of one data message: one data record, or the parts of a split
// message, each formatted straight into its slot.
struct DataRecords {
  DataRecords(const BYTE* bytes, DWORD size, const GUID& id) : data(bytes), length(size), guid(id) {
    if (IsSplit(length)) {
      parts = static_cast<DWORD>((static_cast<ULONG64>(length) + kPartCapacity - 1) / kPartCapacity);
      part_size = static_cast<DWORD>((static_cast<ULONG64>(length) + parts - 1) / parts);
    }
  }
  // A message up to kPartCapacity bytes goes whole.
  static bool IsSplit(DWORD length) { return length > kPartCapacity; }

  // Formats record `index` (< parts) into a slot of kRecordSize bytes.
  void Write(DWORD index, BYTE* slot) const {
    if (parts == 1) {
      const DWORD type = SHM_DATA;
      std::memcpy(slot, &type, 4);
      std::memcpy(slot + 4, &length, 4);
      std::memcpy(slot + 8, data, length);
      return;
    }
    ShmDataPartHeader header{};
    header.type = SHM_DATA_PART;
    header.MessageGuid = guid;
    header.MessageLength = length;
    header.PartCount = parts;
    header.PartIndex = index;
    header.PartOffset = index * part_size;
    header.PartLength = std::min(part_size, length - header.PartOffset);
    std::memcpy(slot, &header, sizeof header);
    std::memcpy(slot + sizeof header, data + (header.PartOffset - data_offset), header.PartLength);
  }
  // Where the bytes of record `index` start in the message.
  DWORD Offset(DWORD index) const { return index * part_size; }
  // Whether the copy of a record takes long enough that a sleeping reader
  // is best woken before it (its wake-up then overlaps the copy).
  bool WakeBeforeCopy() const { return parts > 1 || length >= kWakeBeforeCopyBytes; }
  static constexpr DWORD kWakeBeforeCopyBytes = 16 * 1024;

  // The message's bytes from data_offset on (a queued rest of a message
  // holds only the bytes of its records).
  const BYTE* data;
  DWORD data_offset = 0;
  DWORD length;
  GUID guid;
  DWORD parts = 1;
  DWORD part_size = 0;
};

// A queued message: a control record, or a copy of a data message (or of
// its records from `first` on) whose records the sender thread formats into
// the slots one after the other, so the parts of a message never travel
// apart.
class QueuedMessage {
 public:
  // A control record of the given type naming this process.
  static std::unique_ptr<QueuedMessage> Control(DWORD type, DWORD pid) {
    auto message =
        std::unique_ptr<QueuedMessage>(new QueuedMessage(type, SpareBuffers::Buffer::New(8)));
    std::memcpy(message->bytes_.get(), &type, 4);
    std::memcpy(message->bytes_.get() + 4, &pid, 4);
    message->records_.data = message->bytes_.get();
    message->records_.length = 8;
    return message;
  }
  // A copy of the records of a data message from `first` on, in `spare`
  // when it holds a buffer large enough. Throws std::bad_alloc.
  static std::unique_ptr<QueuedMessage> Data(const DataRecords& records, DWORD first,
                                             SpareBuffers* spare) {
    const DWORD offset = records.Offset(first);
    const DWORD size = records.length - offset;
    auto message = std::unique_ptr<QueuedMessage>(new QueuedMessage(SHM_DATA, spare->Take(size)));
    if (message->bytes_.bytes == nullptr) message->bytes_ = SpareBuffers::Buffer::New(size);
    std::memcpy(message->bytes_.get(), records.data + offset, size);
    message->records_ = records;
    message->records_.data = message->bytes_.get();
    message->records_.data_offset = offset;
    message->first_ = first;
    return message;
  }

  // The buffer, for the next message.
  SpareBuffers::Buffer TakeBuffer() { return std::move(bytes_); }

  DWORD FirstRecord() const { return first_; }
  bool WakeBeforeCopy() const { return type_ == SHM_DATA && records_.WakeBeforeCopy(); }
  DWORD EndRecord() const { return records_.parts; }
  void WriteRecord(DWORD index, BYTE* slot) const {
    if (type_ == SHM_DATA) {
      records_.Write(index, slot);
    } else {
      std::memcpy(slot, bytes_.get(), records_.length);
    }
  }

 private:
  QueuedMessage(DWORD type, SpareBuffers::Buffer bytes)
      : type_(type), bytes_(std::move(bytes)), records_(nullptr, 0, GUID{}) {}

  DWORD type_;
  SpareBuffers::Buffer bytes_;
  DataRecords records_;
  DWORD first_ = 0;
};

const WCHAR* const kMemClientToListener = u"Global\\ZYLPALSM_MEM_CLIENT_2_LISTENER";
const WCHAR* const kMemListenerToClient = u"Global\\ZYLPALSM_MEM_LISTENER_2_CLIENT";

namespace {

const WCHAR* const kData4ListenerAvailable = u"Global\\ZYLPALSM_DATA4LISTENER_AVAILABLE";
const WCHAR* const kData4ListenerProcessed = u"Global\\ZYLPALSM_DATA4LISTENER_PROCESSED";
const WCHAR* const kData4ClientAvailable = u"Global\\ZYLPALSM_DATA4CLIENT_AVAILABLE";
const WCHAR* const kData4ClientProcessed = u"Global\\ZYLPALSM_DATA4CLIENT_PROCESSED";

// Connection numbers are counted per process from 1.
std::atomic<DWORD> g_connection_counter{0};

std::unique_ptr<QueuedMessage> ControlMessage(DWORD type, DWORD pid) {
  return QueuedMessage::Control(type, pid);
}

DWORD ReadWord(const BYTE* at) {
  DWORD value;
  std::memcpy(&value, at, 4);
  return value;
}

void CloseIf(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// How long a side that expects the other to act within moments (the next
// part of a message being written, the record it was woken for) looks again
// before it goes to sleep: a sleep costs the other side a wake call and this
// side the scheduler's latency, both longer than the copy of one slot.
constexpr auto kBriefWait = std::chrono::microseconds(50);
// For this long it only spins; then it yields the processor between looks,
// so that where both sides share a processor the other side can act (it
// cannot while this one spins).
constexpr auto kSpinOnly = std::chrono::microseconds(5);

// Looks at `ready` until it holds (true) or kBriefWait has passed (false).
template <typename Ready>
bool WaitBriefly(Ready ready) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= kBriefWait) return ready();
    if (spent >= kSpinOnly) SwitchToThread();
  }
}

// How long a send waits in the caller's thread for a reader to make room
// before it leaves the rest of its message to the sender thread (which
// takes a copy of it): a reader at work makes room well within it, one that
// sits in a long callback does not.
constexpr DWORD kDirectWaitMs = 5;

}  // namespace

bool ReassemblyBuffer::Reserve(DWORD size) {
  if (capacity_ >= size) return true;
  Reset();
  constexpr size_t kPage = 4096;
  // Copies whose destination runs this little ahead of the source (modulo
  // a page) are the slow ones.
  constexpr uintptr_t kNear = 64;
  // A part's bytes lie this far into a page of the ring's mapping.
  constexpr uintptr_t kPartBytes = (kShmRingControlSize + sizeof(ShmDataPartHeader)) % kPage;
  constexpr size_t kTries = 4;
  for (size_t attempt = 0; attempt < kTries; ++attempt) {
    const size_t pad = attempt * kNear;
    const size_t length = static_cast<size_t>(size) + 2 * kPage + pad;
    std::unique_ptr<BYTE[]> storage(new (std::nothrow) BYTE[length]);
    if (storage == nullptr) return false;
    // The next allocation is expected just past this one (its header
    // between), rounded to 16 bytes.
    const uintptr_t start = reinterpret_cast<uintptr_t>(storage.get());
    const uintptr_t next = (start + length + 16 + 15) & ~uintptr_t{15};
    // The highest start within the storage that lies half a page before
    // `next` modulo a page.
    uintptr_t bytes = start + length - size;
    bytes -= (bytes - (next - kPage / 2)) % kPage;
    // The first part goes to the start: not just behind a slot's bytes.
    if (((bytes - kPartBytes) % kPage) - 1 < kNear - 1 && attempt + 1 < kTries) continue;
    storage_ = std::move(storage);
    bytes_ = reinterpret_cast<BYTE*>(bytes);
    capacity_ = size;
    return true;
  }
  return false;
}

DWORD ReadWaitSetting(const WCHAR* value_name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsKey, value_name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS ||
      value == 0 || value > kMaxWaitMs) {
    return kDefaultWaitMs;
  }
  return value;
}

CShMemBase::CShMemBase() {
  receiver_stop_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  sender_stop_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  connect_answer_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  receiver_reset_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  queue_drained_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  sender_wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CShMemBase::~CShMemBase() {
  Close();
  CloseIf(receiver_stop_);
  CloseIf(sender_stop_);
  CloseIf(connect_answer_);
  CloseIf(receiver_reset_);
  CloseIf(queue_drained_);
  CloseIf(sender_wake_);
}

HRESULT CShMemBase::OpenAsListener() {
  if (!AwaitHandedClose()) return E_FAIL;
  if (open_.load()) return S_OK;
  return Open(true);
}

HRESULT CShMemBase::OpenAsClient() {
  if (!AwaitHandedClose()) return E_FAIL;
  if (open_.load()) return E_FAIL;
  return Open(false);
}

bool CShMemBase::OnChannelThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == receiver_id_.load() || self == sender_id_.load();
}

bool CShMemBase::AwaitHandedClose() {
  std::thread closer;
  {
    CCheckedMutexLock guard(closer_lock_);
    if (!closer_.joinable()) return true;
    // The closer waits for this very thread.
    if (OnChannelThread()) return false;
    closer.swap(closer_);
  }
  closer.join();
  return true;
}

HRESULT CShMemBase::Open(bool listener) {
  listener_side_ = listener;
  wait_ms_.store(ReadWaitSetting(kSendTimeoutValue));
  open_.store(true);
  HRESULT hr = CreateObjects();
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  return S_OK;
}

HRESULT CShMemBase::CreateObjects() {
  // Without security attributes the instance's named objects get the
  // product group's rights (owner and group, never other users).
  auto fail = [](const char* what) {
    const DWORD error = GetLastError();
    Trace(kTraceError, 1, "CShMemBase::CreateObjects - %s failed (%u)", what, error);
    return HRESULT_FROM_WIN32(error != 0 ? error : ERROR_GEN_FAILURE);
  };
  map_listener_to_client_ = CreateGlobalFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                    0, kRingMappingSize, kMemListenerToClient);
  if (map_listener_to_client_ == nullptr) return fail("listener-to-client mapping");
  map_client_to_listener_ = CreateGlobalFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                    0, kRingMappingSize, kMemClientToListener);
  if (map_client_to_listener_ == nullptr) return fail("client-to-listener mapping");
  data4client_available_ = CreateEventW(nullptr, FALSE, FALSE, kData4ClientAvailable);
  if (data4client_available_ == nullptr) return fail("event");
  data4listener_available_ = CreateEventW(nullptr, FALSE, FALSE, kData4ListenerAvailable);
  if (data4listener_available_ == nullptr) return fail("event");
  data4client_processed_ = CreateEventW(nullptr, FALSE, FALSE, kData4ClientProcessed);
  if (data4client_processed_ == nullptr) return fail("event");
  data4listener_processed_ = CreateEventW(nullptr, FALSE, FALSE, kData4ListenerProcessed);
  if (data4listener_processed_ == nullptr) return fail("event");

  HANDLE read_map = listener_side_ ? map_client_to_listener_ : map_listener_to_client_;
  HANDLE write_map = listener_side_ ? map_listener_to_client_ : map_client_to_listener_;
  // A mapping smaller than the ring (made by another layout) maps no view.
  read_view_ = static_cast<BYTE*>(MapViewOfFile(read_map, FILE_MAP_ALL_ACCESS, 0, 0, kRingMappingSize));
  write_view_ = static_cast<BYTE*>(MapViewOfFile(write_map, FILE_MAP_ALL_ACCESS, 0, 0, kRingMappingSize));
  if (read_view_ == nullptr || write_view_ == nullptr) return fail("view of a mapping");

  // A client is the only reader of its direction: whatever lies there was
  // meant for an earlier client process. A listener keeps a waiting connect.
  if (!listener_side_) RecoverIncoming();
  try {
    receiver_ = std::thread([this] { ReceiveThread(); });
    receiver_id_.store(receiver_.get_id());
    sender_ = std::thread([this] { SendThread(); });
    sender_id_.store(sender_.get_id());
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CShMemBase::RecoverIncoming() {
  CShmRing ring(read_view_);
  if (ring.SkipAll())
    Trace(kTraceWarning, 1, "CShMemBase - dropped the records left for an earlier peer");
  HANDLE processed = listener_side_ ? data4listener_processed_ : data4client_processed_;
  if (TakeWaitingWord(ring.control()->sender_waiting)) SetEvent(processed);
}

void CShMemBase::CloseObjects() {
  CCheckedMutexLock guard(send_lock_);
  spare_buffers_.Clear();
  if (read_view_ != nullptr) UnmapViewOfFile(read_view_);
  if (write_view_ != nullptr) UnmapViewOfFile(write_view_);
  read_view_ = write_view_ = nullptr;
  CloseIf(map_client_to_listener_);
  CloseIf(map_listener_to_client_);
  CloseIf(data4listener_available_);
  CloseIf(data4listener_processed_);
  CloseIf(data4client_available_);
  CloseIf(data4client_processed_);
}

int CShMemBase::ConnectToListener(DWORD* connection) {
  if (!open_.load() || listener_side_ || connected_.load()) return 0;
  // The answer is read by the receiver thread: a connect from one of the
  // channel's callbacks would wait for itself.
  if (OnChannelThread()) return 0;
  {
    CCheckedMutexLock guard(state_lock_);
    awaiting_answer_ = true;
  }
  ResetEvent(connect_answer_);
  const DWORD wait_ms = ReadWaitSetting(kConnectTimeoutValue);
  send_queue_.Push(ControlMessage(SHM_CONNECT, GetCurrentProcessId()));
  DWORD wait = WaitForSingleObject(connect_answer_, wait_ms);
  bool answered;
  {
    CCheckedMutexLock guard(state_lock_);
    awaiting_answer_ = false;
    answered = connected_.load();
  }
  if (wait != WAIT_OBJECT_0 && !answered) return 0;
  // An answer that came just at the time-out is finished by the receiver
  // thread within moments.
  if (wait != WAIT_OBJECT_0) wait = WaitForSingleObject(connect_answer_, wait_ms);
  if (wait != WAIT_OBJECT_0) return 0;
  if (connection != nullptr) *connection = connection_.load();
  return 1;
}

void CShMemBase::SendDisconnect() {
  if (connected_.load() && !listener_side_) QueueControl(SHM_DISCONNECT);
  connected_.store(false);
}

void CShMemBase::NotifyListenerStop() {
  if (!open_.load() || !listener_side_ || !connected_.load()) return;
  ResetEvent(queue_drained_);
  QueueControl(SHM_DISCONNECT);
  connected_.store(false);
  // Bounded: a client that takes nothing is given up after the wait time.
  // The drained event may still come from the end of the drain before
  // this message, so the queue itself says when the message is out.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_.load() + 1000);
  while (!QueueWritten()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    WaitForSingleObject(queue_drained_, static_cast<DWORD>(left.count()));
  }
}

bool CShMemBase::QueueWritten() {
  CCheckedMutexLock guard(send_lock_);
  return send_queue_.IsEmpty() && !sender_busy_;
}

void CShMemBase::QueueControl(DWORD type) {
  send_queue_.Push(ControlMessage(type, GetCurrentProcessId()));
}

HRESULT CShMemBase::Send(const void* data, DWORD length) {
  if (!open_.load() || !connected_.load()) return E_FAIL;
  // The receiver refuses to reassemble more; refusing here reports it.
  if (data == nullptr || length == 0 || length > kMaxMessageLength) return E_INVALIDARG;
  GUID guid{};
  if (DataRecords::IsSplit(length) && FAILED(CoCreateGuid(&guid))) return E_FAIL;
  const DataRecords records(static_cast<const BYTE*>(data), length, guid);
  CCheckedMutexLock guard(send_lock_);
  const DWORD written = WriteDirectly(records);
  if (written == records.parts) return S_OK;
  try {
    send_queue_.Push(QueuedMessage::Data(records, written, &spare_buffers_));
  } catch (const std::bad_alloc&) {
    // Records already written would leave a message without its end; the
    // receiver drops it when the next message starts.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

DWORD CShMemBase::WriteDirectly(const DataRecords& records) {
  // Only while nothing is queued or being written, so the order stays that
  // of the sends; the records that find no room go to the queue.
  if (sender_busy_ || write_view_ == nullptr || !send_queue_.IsEmpty()) return 0;
  CShmRing ring(write_view_);
  ShmRingControl* control = ring.control();
  HANDLE peer_available = listener_side_ ? data4client_available_ : data4listener_available_;
  HANDLE peer_processed = listener_side_ ? data4client_processed_ : data4listener_processed_;
  DWORD written = 0;
  while (written < records.parts) {
    BYTE* slot = nullptr;
    CShmRing::State state = ring.NextFree(&slot);
    if (state == CShmRing::State::kFull) {
      // A reader at work frees half the ring within moments and then wakes
      // this side (as it wakes the sender thread); the records of a reader
      // that sits in a callback are left to the sender thread.
      // An event left set by an earlier wake-up makes this look again.
      const DWORD since = GetTickCount();
      for (;;) {
        control->sender_waiting.store(1);
        state = ring.NextFree(&slot);
        const DWORD waited = GetTickCount() - since;
        if (state != CShmRing::State::kFull || waited > kDirectWaitMs ||
            WaitForSingleObject(peer_processed, kDirectWaitMs + 1 - waited) != WAIT_OBJECT_0) {
          break;
        }
      }
      control->sender_waiting.store(0);
    }
    if (state != CShmRing::State::kReady) break;
    PublishRecord(ring, peer_available, records.WakeBeforeCopy(),
                  [&] { records.Write(written, slot); });
    ++written;
  }
  return written;
}

template <typename WriteSlot>
void CShMemBase::PublishRecord(CShmRing& ring, HANDLE peer_available, bool wake_before_copy,
                               WriteSlot write_slot) {
  // A sleeping receiver is woken before a long copy, so that its wake-up
  // overlaps the copy (it looks briefly for the record it was woken for),
  // and after the publication if it still (or again) sleeps. A short record
  // is there before the reader could run, so it is woken once it is.
  ShmRingControl* control = ring.control();
  if (wake_before_copy && TakeWaitingWord(control->receiver_waiting)) SetEvent(peer_available);
  write_slot();
  ring.Publish();
  if (TakeWaitingWord(control->receiver_waiting)) SetEvent(peer_available);
}

void CShMemBase::Close() {
  if (open_.load() && OnChannelThread()) {
    CCheckedMutexLock guard(closer_lock_);
    if (closer_.joinable()) return;  // handed over already
    closing_.store(true);
    SetEvent(receiver_stop_);
    SetEvent(sender_stop_);
    try {
      closer_ = std::thread([this] { CloseNow(); });
    } catch (const std::system_error&) {
      // Without a thread the channel's threads still end at the stop events;
      // the views and objects go at the next open, close or destruction.
      Trace(kTraceError, 1, "CShMemBase::Close - no thread for a close from a callback");
    }
    return;
  }
  if (!AwaitHandedClose()) return;
  CloseNow();
}

void CShMemBase::CloseNow() {
  if (connected_.load() && !listener_side_) SendDisconnect();
  if (open_.load() && !listener_side_) {
    // A disconnect still queued is given a moment to reach the listener, so
    // that it learns of the end now rather than when this process ends.
    for (int slice = 0; slice < 20 && !send_queue_.IsEmpty(); ++slice)
      WaitForSingleObject(queue_drained_, 100);
  }
  if (open_.load()) {
    SetEvent(receiver_stop_);
    SetEvent(sender_stop_);
    if (receiver_.joinable()) receiver_.join();
    if (sender_.joinable()) sender_.join();
    receiver_id_.store(std::thread::id());
    sender_id_.store(std::thread::id());
    // A thread that ended without waiting on its stop event (the receiver
    // after a close from a callback) leaves it set for the next open.
    ResetEvent(receiver_stop_);
    ResetEvent(sender_stop_);
  }
  CloseObjects();
  FreeQueue();
  DropReassembly();
  part_buffer_.Reset();
  data_copy_.Reset();
  {
    CCheckedMutexLock guard(state_lock_);
    CloseIf(peer_process_);
    peer_pid_ = 0;
  }
  CloseRetired();
  open_.store(false);
  connected_.store(false);
  listener_side_ = false;
  closing_.store(false);
}

void CShMemBase::FreeQueue() { send_queue_.Clear(); }

void CShMemBase::DropReassembly() {
  part_active_ = false;
  // A buffer of a usual size is kept for the next message.
  if (part_buffer_.capacity() > kKeptReassemblySize) part_buffer_.Reset();
  part_length_ = 0;
  part_next_index_ = part_count_ = part_received_ = 0;
}

DWORD CShMemBase::CurrentPeerPid() {
  CCheckedMutexLock guard(state_lock_);
  return peer_pid_;
}

void CShMemBase::EndConnection(const char* reason) {
  FreeQueue();
  HANDLE peer;
  {
    CCheckedMutexLock guard(state_lock_);
    peer = peer_process_;
    peer_process_ = nullptr;
    peer_pid_ = 0;
  }
  if (peer != nullptr) CloseHandle(peer);
  // The receiver thread resets the incoming direction and the reassembly.
  SetEvent(receiver_reset_);
  const bool was_connected = connected_.exchange(false);
  const DWORD number = connection_.exchange(0);
  if (was_connected) {
    Trace(kTraceWarning, 1, "CShMemBase - connection %u ended: %s", number, reason);
    OnDisconnected(number);
  }
}

void CShMemBase::RetirePeer(HANDLE process) {
  {
    CCheckedMutexLock guard(state_lock_);
    if (process != nullptr) retired_.push_back(process);
  }
  SetEvent(sender_wake_);
}

void CShMemBase::CloseRetired() {
  std::vector<HANDLE> retired;
  {
    CCheckedMutexLock guard(state_lock_);
    retired.swap(retired_);
  }
  for (HANDLE handle : retired) CloseHandle(handle);
}

void CShMemBase::SendThread() {
  for (;;) {
    CloseRetired();
    HANDLE peer;
    {
      CCheckedMutexLock guard(state_lock_);
      peer = peer_process_;
    }
    // The peer handle is replaced only on this thread or while it is woken
    // through sender_wake_, so it stays valid during the wait.
    HANDLE handles[4] = {sender_stop_, send_queue_.GetEvent(), sender_wake_, peer};
    const DWORD count = peer != nullptr ? 4 : 3;
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0) return;
    if (woke == WAIT_OBJECT_0 + 2) continue;
    if (woke == WAIT_OBJECT_0 + 3) {
      EndConnection("the peer process ended");
      continue;
    }
    if (woke != WAIT_OBJECT_0 + 1) return;  // the wait itself failed
    bool stop = false;
    std::unique_ptr<QueuedMessage> message;
    while (!stop) {
      message = TakeQueued(std::move(message));
      if (!message) break;
      WriteResult result = WriteResult::kWritten;
      for (DWORD i = message->FirstRecord(); i < message->EndRecord() && result == WriteResult::kWritten;
           ++i)
        result = WriteRecord(*message, i);
      if (result == WriteResult::kStop) stop = true;
      if (result != WriteResult::kWritten) break;
    }
    {
      CCheckedMutexLock guard(send_lock_);
      sender_busy_ = false;
    }
    if (send_queue_.IsEmpty()) SetEvent(queue_drained_);
    if (stop) return;
  }
}

bool CShMemBase::TakeWaitingWord(std::atomic<uint32_t>& word) {
  // The side that wakes the sleeper clears its word, so that the records
  // written before the sleeper runs again set its event once, not once each.
  // The sleeper sets the word again before it next sleeps.
  return word.load() != 0 && word.exchange(0) != 0;
}

std::unique_ptr<QueuedMessage> CShMemBase::TakeQueued(std::unique_ptr<QueuedMessage> done) {
  CCheckedMutexLock guard(send_lock_);
  if (done != nullptr) spare_buffers_.Give(done->TakeBuffer());
  std::unique_ptr<QueuedMessage> message = send_queue_.Pop();
  sender_busy_ = message != nullptr;
  return message;
}

CShMemBase::WriteResult CShMemBase::WriteRecord(const QueuedMessage& message, DWORD index) {
  HANDLE peer_processed = listener_side_ ? data4client_processed_ : data4listener_processed_;
  HANDLE peer_available = listener_side_ ? data4client_available_ : data4listener_available_;
  CShmRing ring(write_view_);
  ShmRingControl* control = ring.control();
  for (;;) {
    BYTE* slot = nullptr;
    CShmRing::State state = ring.NextFree(&slot);
    if (state == CShmRing::State::kFull) {
      // Say that this side sleeps, then look again: a slot released in
      // between is seen here, or the reader sets the event once it has
      // freed half the ring (kShmRingWakeWriterAtFilled).
      control->sender_waiting.store(1);
      state = ring.NextFree(&slot);
      if (state == CShmRing::State::kFull) {
        HANDLE peer;
        {
          CCheckedMutexLock guard(state_lock_);
          peer = peer_process_;
        }
        HANDLE wait_list[3] = {sender_stop_, peer_processed, peer};
        const DWORD result =
            WaitForMultipleObjects(peer != nullptr ? 3 : 2, wait_list, FALSE, wait_ms_.load());
        control->sender_waiting.store(0);
        if (result == WAIT_OBJECT_0 + 1) continue;
        if (result == WAIT_OBJECT_0) return WriteResult::kStop;
        if (result == WAIT_OBJECT_0 + 2) {
          EndConnection("the peer process ended");
          return WriteResult::kEnded;
        }
        // The peer took nothing in time: this record and the records behind
        // it cannot be delivered in order any more, so the connection is
        // reported as ended instead of losing them silently.
        Trace(kTraceError, 2, "CShMemBase::SendThread - the peer freed no slot within %u ms",
              wait_ms_.load());
        EndConnection("the peer did not take a message in time");
        return WriteResult::kEnded;
      }
      control->sender_waiting.store(0);
    }
    if (state == CShmRing::State::kCorrupt) {
      Trace(kTraceError, 2, "CShMemBase::SendThread - refused the outgoing ring's indices (%u apart)",
            ring.Filled());
      EndConnection("the outgoing ring is corrupt");
      return WriteResult::kEnded;
    }
    PublishRecord(ring, peer_available, message.WakeBeforeCopy(),
                  [&] { message.WriteRecord(index, slot); });
    return WriteResult::kWritten;
  }
}

void CShMemBase::ReceiveThread() {
  HANDLE own_available = listener_side_ ? data4listener_available_ : data4client_available_;
  HANDLE own_processed = listener_side_ ? data4listener_processed_ : data4client_processed_;
  CShmRing ring(read_view_);
  ShmRingControl* control = ring.control();
  // A writer that keeps the ring filled is interrupted every ring's worth of
  // records so that a stop or a reset is seen.
  uint32_t since_check = 0;
  // Woken for a record that its writer is still copying.
  bool woken = false;
  for (;;) {
    DWORD woke = WAIT_TIMEOUT;
    const BYTE* record = nullptr;
    const CShmRing::State state = ring.NextFilled(&record);
    if (state == CShmRing::State::kReady) {
      woken = false;
      // A control record leaves the ring before it is acted on: a reader
      // that dies while it answers a connect (or reports it) leaves no
      // handshake behind for the next reader to answer a second time. The
      // type is taken from the copy, which the peer can no longer change.
      BYTE control_record[8];
      std::memcpy(control_record, record, sizeof control_record);
      const DWORD type = ReadWord(control_record);
      uint32_t left;
      if (type == SHM_CONNECT || type == SHM_CONNECT_ANSWER || type == SHM_DISCONNECT) {
        left = ring.Release();
        ProcessMessage(control_record);
      } else {
        ProcessMessage(record);
        left = ring.Release();
      }
      // A callback closed the channel: no further record is taken.
      if (closing_.load()) return;
      // A writer that waits for room is woken once half the ring is free;
      // until then this side goes on reading (the ring holds more).
      if (left <= kShmRingWakeWriterAtFilled && TakeWaitingWord(control->sender_waiting))
        SetEvent(own_processed);
      if (++since_check < kShmRingSlots) continue;
      since_check = 0;
      HANDLE handles[2] = {receiver_stop_, receiver_reset_};
      woke = WaitForMultipleObjects(2, handles, FALSE, 0);
      if (woke == WAIT_OBJECT_0 + 1) woke = WAIT_OBJECT_0 + 2;
    } else if (state == CShmRing::State::kCorrupt) {
      Trace(kTraceError, 4, "CShMemBase - refused the incoming ring's indices (%u apart)",
            ring.Filled());
      DropReassembly();
      ring.SkipAll();
      if (TakeWaitingWord(control->sender_waiting)) SetEvent(own_processed);
      continue;
    } else if ((woken || part_active_) && WaitBriefly([&] { return ring.Filled() != 0; })) {
      // The record it was woken for, or the next part of a message whose
      // writer is at work, comes within moments.
      woken = false;
      continue;
    } else {
      // Say that this side sleeps, then look again: a record published in
      // between is seen here or its writer sets the event.
      control->receiver_waiting.store(1);
      if (ring.Filled() != 0) {
        control->receiver_waiting.store(0);
        continue;
      }
      HANDLE handles[3] = {receiver_stop_, own_available, receiver_reset_};
      woke = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
      control->receiver_waiting.store(0);
      since_check = 0;
      woken = woke == WAIT_OBJECT_0 + 1;
    }
    if (woke == WAIT_OBJECT_0 + 2) {
      DropReassembly();
      // A peer that died half-way through a message leaves its parts; the
      // next peer process starts from an empty ring.
      RecoverIncoming();
    } else if (woke == WAIT_OBJECT_0) {
      return;
    } else if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT) {
      return;  // the wait itself failed
    }
  }
}

bool CShMemBase::PeerAcceptable(DWORD pid) {
  if (pid == 0 || pid == GetCurrentProcessId()) return false;
  // The named objects are open to the product group only; the peer must
  // also run under this process's user (or this process is the superuser).
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[256];
  bool same_user = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      same_user = getuid() == 0 || effective == geteuid();
      break;
    }
  }
  std::fclose(file);
  return same_user;
}

void CShMemBase::ProcessMessage(const BYTE* record) {
  const DWORD type = ReadWord(record);
  switch (type) {
    case SHM_CONNECT:
    case SHM_CONNECT_ANSWER: {
      if ((type == SHM_CONNECT) != listener_side_) break;
      const DWORD pid = ReadWord(record + 4);
      if (!PeerAcceptable(pid)) {
        Trace(kTraceError, 1, "CShMemBase - refused a handshake from process %u", pid);
        break;
      }
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
      if (process == nullptr) break;
      DWORD number = 0;
      DWORD replaced = 0;
      HANDLE old = nullptr;
      {
        CCheckedMutexLock guard(state_lock_);
        if (type == SHM_CONNECT_ANSWER && (!awaiting_answer_ || connected_.load())) {
          // A late answer to a handshake that has given up: the listener is
          // told at once, and this side stays without a connection.
          Trace(kTraceWarning, 1, "CShMemBase - late connect answer refused");
          send_queue_.Push(ControlMessage(SHM_DISCONNECT, GetCurrentProcessId()));
          old = process;
        } else {
          if (connected_.load()) replaced = connection_.load();
          number = g_connection_counter.fetch_add(1) + 1;
          old = peer_process_;
          peer_process_ = process;
          peer_pid_ = pid;
          connection_.store(number);
          connected_.store(true);
        }
      }
      if (number == 0) {
        CloseHandle(old);
        break;
      }
      RetirePeer(old);
      DropReassembly();
      // A client that connects anew replaces the one before it: that one is
      // reported as gone rather than kept as a connection nobody serves.
      if (replaced != 0) OnDisconnected(replaced);
      if (type == SHM_CONNECT) {
        // The answer goes ahead of anything the connect callback sends.
        QueueControl(SHM_CONNECT_ANSWER);
        OnConnected(number);
      } else {
        // The client enters its record before data of the listener can come.
        OnConnected(number);
        SetEvent(connect_answer_);
      }
      break;
    }
    case SHM_DISCONNECT: {
      const DWORD pid = ReadWord(record + 4);
      if (!connected_.load() || pid != CurrentPeerPid()) break;
      // The channel is free before the callback hears of the end: a connect
      // made as soon as the end is known must not find it still connected.
      DWORD number;
      HANDLE old;
      {
        CCheckedMutexLock guard(state_lock_);
        number = connection_.exchange(0);
        connected_.store(false);
        old = peer_process_;
        peer_process_ = nullptr;
        peer_pid_ = 0;
      }
      RetirePeer(old);
      DropReassembly();
      OnDisconnected(number);
      break;
    }
    case SHM_DATA: {
      const DWORD length = ReadWord(record + 4);
      if (length == 0 || length > kDataCapacity) {
        Trace(kTraceError, 4, "CShMemBase - dropped a data message of length %u", length);
        break;
      }
      // The callback gets a copy: a peer that does not keep to the ring
      // could change the slot while the callback reads it.
      if (!data_copy_.Reserve(kDataCapacity)) {
        Trace(kTraceError, 4, "CShMemBase - no memory for a data message of %u bytes", length);
        break;
      }
      std::memcpy(data_copy_.get(), record + 8, length);
      OnData(data_copy_.get(), length, connection_.load());
      break;
    }
    case SHM_DATA_PART: {
      ShmDataPartHeader header;
      std::memcpy(&header, record, sizeof header);
      const bool sound =
          header.PartLength != 0 && header.PartLength <= kPartCapacity &&
          header.PartCount >= 2 && header.PartIndex < header.PartCount &&
          header.MessageLength != 0 && header.MessageLength <= kMaxMessageLength &&
          static_cast<ULONG64>(header.PartOffset) + header.PartLength <= header.MessageLength;
      if (!sound) {
        Trace(kTraceError, 4, "CShMemBase - dropped a malformed message part");
        DropReassembly();
        break;
      }
      if (header.PartIndex == 0) {
        if (part_active_) Trace(kTraceWarning, 4, "CShMemBase - dropped an incomplete message");
        DropReassembly();
        if (!part_buffer_.Reserve(header.MessageLength)) {
          Trace(kTraceError, 4, "CShMemBase - no memory for a message of %u bytes",
                header.MessageLength);
          DropReassembly();
          break;
        }
        part_length_ = header.MessageLength;
        part_guid_ = header.MessageGuid;
        part_count_ = header.PartCount;
        part_next_index_ = 0;
        part_active_ = true;
      }
      if (!part_active_ || header.PartIndex != part_next_index_ ||
          header.PartCount != part_count_ || header.MessageLength != part_length_ ||
          header.PartOffset != part_received_ ||
          std::memcmp(&header.MessageGuid, &part_guid_, sizeof(GUID)) != 0) {
        Trace(kTraceError, 4, "CShMemBase - dropped a message part out of sequence");
        DropReassembly();
        break;
      }
      std::memcpy(part_buffer_.get() + header.PartOffset, record + sizeof header,
                  header.PartLength);
      ++part_next_index_;
      part_received_ += header.PartLength;
      if (part_next_index_ == part_count_) {
        if (part_received_ != header.MessageLength) {
          Trace(kTraceError, 4, "CShMemBase - dropped a message whose parts do not fill it");
          DropReassembly();
          break;
        }
        const DWORD length = part_length_;
        part_active_ = false;
        OnData(part_buffer_.get(), length, connection_.load());
        DropReassembly();
      }
      break;
    }
    default:
      if (type != 0)
        Trace(kTraceError, 4, "CShMemBase - dropped a message of unknown type %u", type);
      break;
  }
}

}  // namespace gorlin
