// Replay of a fuzz target's checked-in seed inputs in the normal test suite:
// every seed of a folder, and its truncated forms, goes through the target's
// entry function, which must report that its properties held. Test thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zyl::test {

using FuzzEntry = bool (*)(const uint8_t* data, size_t size);

// How a folder's seeds are replayed beyond the entry holding for each whole
// seed.
struct FuzzReplay {
  // Also called with each whole seed and must return true (the seeds are
  // inputs the reader accepts, not only ones it survives); null: no check.
  FuzzEntry accepted = nullptr;
  // Every truncated form of a seed; otherwise every cut in its first 512
  // bytes, then a sample.
  bool every_cut = false;
};

// Non-fatal gtest failures name the seed (and the cut) that broke a
// property; a folder without seeds fails too. Each truncated form is handed
// over in a buffer of its own length, so that a read past it is caught.
void ReplayFuzzCorpus(const std::filesystem::path& folder, FuzzEntry entry,
                      const FuzzReplay& how = {});

}  // namespace zyl::test
