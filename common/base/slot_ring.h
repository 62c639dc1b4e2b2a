// RingIndices and SlotRing: a single-producer, single-consumer ring of
// fixed-size slots in memory shared between processes.
//
// RingIndices: the two free-running counters of a single-producer,
// single-consumer ring of slots in memory shared between processes, kept in
// one 64-bit word: the low half counts the slots the sender has published
// (write index), the high half the slots the receiver has released (read
// index); slot n of the stream lives at position n mod kSlots.
//
// Only the sender moves the write index and only the receiver the read
// index, each by compare-and-swap on the whole word (sequentially
// consistent), so a slot's bytes are written before it is published and read
// before it is released. When the ring is empty the sender starts again at
// position 0, so that a ring that carries small items keeps using the same
// few pages.
//
// The word is written by another process and is untrusted: a pair of indices
// further apart than kSlots is reported as kCorrupt and never turned into a
// position. A RingIndices owns nothing; one sending thread uses the
// sender's operations and one receiving thread the receiver's.
//
// SlotRing: the same over a view laid out as a control area of kControlSize
// bytes (a Control whose member `indices` is the word) followed by kSlots
// slots of kStride bytes each. A plain view helper that owns nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zyl {

enum class RingState { kReady, kFull, kEmpty, kCorrupt };

// The start of a ring's control area: the index word and the two "waiting"
// words, each on a 64-byte line of its own. A side that is about to sleep
// sets its word and then reads the indices again; the other side changes the
// indices and then reads the word, and sets the sleeper's event only if it is
// set (it may clear it then, so that one sleep gets one wake-up). With both
// pairs sequentially consistent, one of them sees the other.
struct RingControl {
  std::atomic<uint64_t> indices;  // low half: write index, high half: read index
  uint8_t spare1[56];
  std::atomic<uint32_t> receiver_waiting;  // 1 while the receiver sleeps
  uint8_t spare2[60];
  std::atomic<uint32_t> sender_waiting;  // 1 while the sender sleeps
  uint8_t spare3[60];
};
static_assert(sizeof(RingControl) == 192, "users lay out their words after it");

template <uint32_t kSlots>
class RingIndices {
  static_assert(kSlots != 0 && (kSlots & (kSlots - 1)) == 0, "position = index mod a power of two");

 public:
  explicit RingIndices(std::atomic<uint64_t>* word) : word_(word) {}

  // Sender: the position to fill next (kReady), or kFull, or kCorrupt.
  RingState NextFree(uint32_t* position) {
    uint64_t word = word_->load();
    for (;;) {
      const uint32_t filled = Distance(word);
      if (filled > kSlots) return RingState::kCorrupt;
      if (filled == kSlots) return RingState::kFull;
      // The receiver never moves the read index of an empty ring, so only a
      // foreign write makes this exchange fail.
      if (filled == 0 && WriteIndex(word) % kSlots != 0) {
        if (!word_->compare_exchange_weak(word, 0)) continue;
        word = 0;
      }
      *position = WriteIndex(word) % kSlots;
      return RingState::kReady;
    }
  }
  // Sender: publishes the position NextFree returned; the slots now filled.
  uint32_t Publish() {
    uint64_t word = word_->load();
    uint64_t next;
    do {
      next = Word(WriteIndex(word) + 1, ReadIndex(word));
    } while (!word_->compare_exchange_weak(word, next));
    return Distance(next);
  }
  // Receiver: the oldest published position (kReady), or kEmpty, or kCorrupt.
  RingState NextFilled(uint32_t* position) const {
    const uint64_t word = word_->load();
    const uint32_t filled = Distance(word);
    if (filled > kSlots) return RingState::kCorrupt;
    if (filled == 0) return RingState::kEmpty;
    *position = ReadIndex(word) % kSlots;
    return RingState::kReady;
  }
  // Receiver: releases the position NextFilled returned; the slots still
  // filled.
  uint32_t Release() {
    uint64_t word = word_->load();
    uint64_t next;
    do {
      next = Word(WriteIndex(word), ReadIndex(word) + 1);
    } while (!word_->compare_exchange_weak(word, next));
    return Distance(next);
  }
  // Receiver: drops everything published so far; true if there was anything.
  bool SkipAll() {
    uint64_t word = word_->load();
    while (Distance(word) != 0 &&
           !word_->compare_exchange_weak(word, Word(WriteIndex(word), WriteIndex(word)))) {
    }
    return Distance(word) != 0;
  }
  // 0 while empty, up to kSlots when full; above that when corrupt.
  uint32_t Filled() const { return Distance(word_->load()); }

 private:
  static constexpr uint32_t WriteIndex(uint64_t word) { return static_cast<uint32_t>(word); }
  static constexpr uint32_t ReadIndex(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  static constexpr uint64_t Word(uint32_t write, uint32_t read) {
    return static_cast<uint64_t>(read) << 32 | write;
  }
  static constexpr uint32_t Distance(uint64_t word) { return WriteIndex(word) - ReadIndex(word); }

  std::atomic<uint64_t>* word_;
};

template <typename Control, uint32_t kSlots, uint32_t kControlSize, uint32_t kStride>
class SlotRing {
  static_assert(sizeof(Control) <= kControlSize, "control fits its area");
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics need no lock");

 public:
  using State = RingState;
  static constexpr size_t kViewSize = kControlSize + static_cast<size_t>(kSlots) * kStride;

  // `view` holds kViewSize bytes.
  explicit SlotRing(uint8_t* view) : view_(view) {}

  // Sender: the slot to fill next (kReady), or kFull, or kCorrupt.
  State NextFree(uint8_t** slot) {
    uint32_t position = 0;
    const State state = Indices().NextFree(&position);
    if (state == State::kReady) *slot = Slot(position);
    return state;
  }
  // Sender: publishes the slot NextFree returned; the slots now filled.
  uint32_t Publish() { return Indices().Publish(); }
  // Receiver: the oldest published slot (kReady), or kEmpty, or kCorrupt.
  State NextFilled(const uint8_t** slot) const {
    uint32_t position = 0;
    const State state = Indices().NextFilled(&position);
    if (state == State::kReady) *slot = Slot(position);
    return state;
  }
  // Receiver: releases the slot NextFilled returned; the slots still filled.
  uint32_t Release() { return Indices().Release(); }
  // Receiver: drops everything published so far; true if there was anything.
  bool SkipAll() { return Indices().SkipAll(); }
  // 0 while empty, up to kSlots when full; above that when corrupt.
  uint32_t Filled() const { return Indices().Filled(); }

  Control* control() const { return reinterpret_cast<Control*>(view_); }

 private:
  uint8_t* Slot(uint32_t position) const {
    return view_ + kControlSize + static_cast<size_t>(position) * kStride;
  }
  RingIndices<kSlots> Indices() const { return RingIndices<kSlots>(&control()->indices); }

  uint8_t* view_;
};

}  // namespace zyl
