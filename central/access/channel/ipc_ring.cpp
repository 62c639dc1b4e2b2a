/*
 * Passes blocks from a sender to a receiver through a ring whose write and read indices share one
 * 64-bit atomic word. The sender fills the slot NextFree gives, then calls Publish; the receiver
 * reads the slot NextFilled gives, then calls Release. Each change exchanges the whole word, so
 * neither side's step overwrites the other's.
 */
#include "central/access/channel/ipc_ring.h"

namespace {

constexpr uint32_t WriteIndex(uint64_t word) { return static_cast<uint32_t>(word); }
constexpr uint32_t ReadIndex(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
constexpr uint64_t Word(uint32_t write, uint32_t read) {
  return static_cast<uint64_t>(read) << 32 | write;
}
// Unsigned subtraction survives a wrap of the write index: write 1 and read 0xFFFFFFFF give 2.
constexpr uint32_t Distance(uint64_t word) { return WriteIndex(word) - ReadIndex(word); }

}  // namespace

uint32_t IpcRing::Filled() const { return Distance(control()->indices.load()); }

IpcRing::State IpcRing::NextFree(uint8_t** block) {
  std::atomic<uint64_t>& indices = control()->indices;
  uint64_t word = indices.load();
  for (;;) {
    const uint32_t filled = Distance(word);
    // A read index ahead of the write index ends here too, as the difference wraps to a huge
    // number.
    if (filled > kIpcRingBlocks) return State::kCorrupt;
    if (filled == kIpcRingBlocks) return State::kFull;
    // An empty ring starts again at slot 0. The receiver never moves the
    // read index of an empty ring, so only a foreign write can make this fail.
    if (filled == 0 && WriteIndex(word) % kIpcRingBlocks != 0) {
      // A failed exchange reloads `word`, so the checks run again on the fresh indices.
      if (!indices.compare_exchange_weak(word, 0)) continue;
      word = 0;
    }
    *block = Slot(WriteIndex(word));
    return State::kReady;
  }
}

uint32_t IpcRing::Publish() {
  std::atomic<uint64_t>& indices = control()->indices;
  uint64_t word = indices.load();
  uint64_t next;
  do {
    next = Word(WriteIndex(word) + 1, ReadIndex(word));
  } while (!indices.compare_exchange_weak(word, next));
  // Counts the new block: 1 means the ring was empty just before.
  return Distance(next);
}

IpcRing::State IpcRing::NextFilled(const uint8_t** block) {
  const uint64_t word = control()->indices.load();
  const uint32_t filled = Distance(word);
  if (filled > kIpcRingBlocks) return State::kCorrupt;
  if (filled == 0) return State::kEmpty;
  *block = Slot(ReadIndex(word));
  return State::kReady;
}

uint32_t IpcRing::Release() {
  std::atomic<uint64_t>& indices = control()->indices;
  uint64_t word = indices.load();
  uint64_t next;
  do {
    next = Word(WriteIndex(word), ReadIndex(word) + 1);
  } while (!indices.compare_exchange_weak(word, next));
  return Distance(next);
}

void IpcRing::SkipAll() {
  std::atomic<uint64_t>& indices = control()->indices;
  uint64_t word = indices.load();
  // Blocks published before the exchange succeeds are dropped too, since each retry takes the
  // newest write index.
  while (!indices.compare_exchange_weak(word, Word(WriteIndex(word), WriteIndex(word)))) {
  }
}
