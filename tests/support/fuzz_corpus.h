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

// Non-fatal gtest failures name the seed (and the cut) that broke a
// property; a folder without seeds fails too.
void ReplayFuzzCorpus(const std::filesystem::path& folder, FuzzEntry entry);

}  // namespace zyl::test
