// The payload of the road test programs: a numbered block whose bytes follow
// from its number, so that the receiver checks every byte, and the
// bookkeeping that finds lost and duplicated numbers.
//
// Layout: u32 sequence number, u32 total length, then length - 8 bytes
// (sequence * 31 + index * 7 + 1) mod 256. An answer is the request with
// every byte xor 0xA5. Header-only and free of the product's libraries: the
// test programs use nothing but the access layers' exported functions.
// RoadSequenceLog: any thread (its own lock).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace road {

inline constexpr uint32_t kHeaderBytes = 8;
// One-way messages are numbered from here, calls from 0, so that a receiver
// tells them apart and counts each kind.
inline constexpr uint32_t kMessageBase = 1u << 23;
inline constexpr uint8_t kAnswerMask = 0xA5;

inline std::vector<uint8_t> MakePayload(uint32_t sequence, uint32_t length) {
  if (length < kHeaderBytes) length = kHeaderBytes;
  std::vector<uint8_t> bytes(length);
  std::memcpy(bytes.data(), &sequence, 4);
  std::memcpy(bytes.data() + 4, &length, 4);
  for (uint32_t i = kHeaderBytes; i < length; ++i)
    bytes[i] = static_cast<uint8_t>(sequence * 31u + i * 7u + 1u);
  return bytes;
}

// True when `data` is exactly a payload (xor `mask`); *sequence gets its number.
inline bool CheckPayload(const void* data, uint32_t length, uint8_t mask, uint32_t* sequence) {
  if (data == nullptr || length < kHeaderBytes) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t header[kHeaderBytes];
  for (uint32_t i = 0; i < kHeaderBytes; ++i) header[i] = static_cast<uint8_t>(p[i] ^ mask);
  uint32_t number = 0;
  uint32_t total = 0;
  std::memcpy(&number, header, 4);
  std::memcpy(&total, header + 4, 4);
  if (total != length) return false;
  for (uint32_t i = kHeaderBytes; i < length; ++i)
    if (static_cast<uint8_t>(p[i] ^ mask) != static_cast<uint8_t>(number * 31u + i * 7u + 1u))
      return false;
  *sequence = number;
  return true;
}

// Which sequence numbers arrived: counts intact calls and messages, corrupted
// and repeated ones.
class RoadSequenceLog {
 public:
  void Record(const void* data, uint32_t length) {
    uint32_t sequence = 0;
    const bool intact = CheckPayload(data, length, 0, &sequence);
    RecordChecked(intact, sequence);
  }
  // The same for a payload that the caller has checked already (CheckPayload
  // with mask 0): `intact` its result, `sequence` the number it gave.
  void RecordChecked(bool intact, uint32_t sequence) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!intact || sequence >= kMostSequences) {
      ++bad_;
      return;
    }
    if (seen_.size() <= sequence) seen_.resize(sequence + 1, false);
    if (seen_[sequence]) {
      ++duplicated_;
      return;
    }
    seen_[sequence] = true;
    ++good_;
    if (sequence >= kMessageBase) ++messages_;
  }
  struct Counts {
    uint64_t calls = 0, messages = 0, bad = 0, duplicated = 0;
  };
  Counts Get() const {
    std::lock_guard<std::mutex> lock(lock_);
    return Counts{good_ - messages_, messages_, bad_, duplicated_};
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    seen_.clear();
    good_ = messages_ = bad_ = duplicated_ = 0;
  }

 private:
  static constexpr uint32_t kMostSequences = 1u << 24;
  mutable std::mutex lock_;
  std::vector<bool> seen_;
  uint64_t good_ = 0, messages_ = 0, bad_ = 0, duplicated_ = 0;
};

}  // namespace road
