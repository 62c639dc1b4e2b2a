#include "transport/shm/tests/raw_peer.h"

#include <chrono>
#include <cstring>
#include <string>

#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"

namespace gorlin_test {

namespace {

using Clock = std::chrono::steady_clock;

std::u16string EventName(const char16_t* side, const char16_t* what) {
  return std::u16string(u"Global\\ZYLPALSM_DATA4") + side + what;
}

// What is left of a bound that started at `start`, 0 once it has passed.
DWORD Left(Clock::time_point start) {
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return spent >= kRawWaitMs ? 0 : kRawWaitMs - static_cast<DWORD>(spent);
}

}  // namespace

RawPeer::RawPeer(bool listener) {
  const char16_t* in_map = listener ? gorlin::kMemClientToListener : gorlin::kMemListenerToClient;
  const char16_t* out_map = listener ? gorlin::kMemListenerToClient : gorlin::kMemClientToListener;
  in_map_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                               gorlin::kRingMappingSize, in_map);
  out_map_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                gorlin::kRingMappingSize, out_map);
  const char16_t* mine = listener ? u"LISTENER" : u"CLIENT";
  const char16_t* theirs = listener ? u"CLIENT" : u"LISTENER";
  own_available_ = CreateEventW(nullptr, FALSE, FALSE, EventName(mine, u"_AVAILABLE").c_str());
  own_processed_ = CreateEventW(nullptr, FALSE, FALSE, EventName(mine, u"_PROCESSED").c_str());
  peer_available_ = CreateEventW(nullptr, FALSE, FALSE, EventName(theirs, u"_AVAILABLE").c_str());
  peer_processed_ = CreateEventW(nullptr, FALSE, FALSE, EventName(theirs, u"_PROCESSED").c_str());
  in_ = static_cast<BYTE*>(
      MapViewOfFile(in_map_, FILE_MAP_ALL_ACCESS, 0, 0, gorlin::kRingMappingSize));
  out_ = static_cast<BYTE*>(
      MapViewOfFile(out_map_, FILE_MAP_ALL_ACCESS, 0, 0, gorlin::kRingMappingSize));
}

RawPeer::~RawPeer() {
  if (in_ != nullptr) UnmapViewOfFile(in_);
  if (out_ != nullptr) UnmapViewOfFile(out_);
  for (HANDLE h :
       {in_map_, out_map_, own_available_, own_processed_, peer_available_, peer_processed_})
    if (h != nullptr) CloseHandle(h);
}

bool RawPeer::Write(const std::vector<BYTE>& record) {
  gorlin::CShmRing ring = outgoing();
  const auto start = Clock::now();
  for (;;) {
    BYTE* slot = nullptr;
    const auto state = ring.NextFree(&slot);
    if (state == gorlin::CShmRing::State::kCorrupt) return false;
    if (state == gorlin::CShmRing::State::kReady) {
      std::memcpy(slot, record.data(), std::min<size_t>(record.size(), gorlin::kRecordSize));
      ring.Publish();
      if (ring.control()->receiver_waiting.load() != 0) SetEvent(peer_available_);
      return true;
    }
    // Say that this side sleeps, then look again before sleeping.
    ring.control()->sender_waiting.store(1);
    const DWORD left = Left(start);
    const bool woke = ring.Filled() < gorlin::kShmRingSlots ||
                      (left != 0 && WaitForSingleObject(peer_processed_, left) == WAIT_OBJECT_0);
    ring.control()->sender_waiting.store(0);
    if (!woke) return false;
  }
}

std::optional<std::vector<BYTE>> RawPeer::Read(size_t size) {
  gorlin::CShmRing ring = incoming();
  const auto start = Clock::now();
  for (;;) {
    const BYTE* slot = nullptr;
    const auto state = ring.NextFilled(&slot);
    if (state == gorlin::CShmRing::State::kCorrupt) return std::nullopt;
    if (state == gorlin::CShmRing::State::kReady) {
      std::vector<BYTE> copy(slot, slot + std::min<size_t>(size, gorlin::kRecordSize));
      ring.Release();
      if (ring.control()->sender_waiting.load() != 0) SetEvent(own_processed_);
      return copy;
    }
    ring.control()->receiver_waiting.store(1);
    const DWORD left = Left(start);
    const bool woke = ring.Filled() != 0 ||
                      (left != 0 && WaitForSingleObject(own_available_, left) == WAIT_OBJECT_0);
    ring.control()->receiver_waiting.store(0);
    if (!woke) return std::nullopt;
  }
}

DWORD Word(const std::vector<BYTE>& bytes, size_t at) {
  DWORD value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

std::vector<BYTE> Control(DWORD type, DWORD pid) {
  std::vector<BYTE> message(8);
  std::memcpy(message.data(), &type, 4);
  std::memcpy(message.data() + 4, &pid, 4);
  return message;
}

std::vector<BYTE> Data(DWORD declared, const std::vector<BYTE>& bytes) {
  std::vector<BYTE> message = Control(gorlin::SHM_DATA, declared);
  message.insert(message.end(), bytes.begin(), bytes.end());
  return message;
}

std::vector<BYTE> Part(const GUID& guid, DWORD total, DWORD index, DWORD count, DWORD offset,
                       DWORD length, const std::vector<BYTE>& whole) {
  gorlin::ShmDataPartHeader header{};
  header.type = gorlin::SHM_DATA_PART;
  header.MessageGuid = guid;
  header.MessageLength = total;
  header.PartLength = length;
  header.PartIndex = index;
  header.PartCount = count;
  header.PartOffset = offset;
  std::vector<BYTE> message(sizeof header);
  std::memcpy(message.data(), &header, sizeof header);
  for (DWORD i = 0; i < std::min<DWORD>(length, gorlin::kPartCapacity); ++i)
    message.push_back(offset + i < whole.size() ? whole[offset + i] : 0xEE);
  return message;
}

}  // namespace gorlin_test
