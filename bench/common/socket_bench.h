// What the transport benchmarks share: the message pattern every side checks,
// the batch size, the bound on every wait, and the Unix-domain socket
// benchmarks (BM_SocketRoundTrip, BM_SocketThroughput) registered beside each
// transport's own.
//
// The socket lives in the directory given before the benchmarks run; the
// program's main runs child entries first (the socket's peer is a child).
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zyl::bench {

inline constexpr int kBatch = 16;
// A lost partner ends the run instead of hanging it.
inline constexpr std::chrono::seconds kBound{20};

// 1 MiB + 1 bytes of a fixed pattern; a message of n bytes is its first n.
const std::vector<uint8_t>& Pattern();
bool CheckPattern(const uint8_t* data, size_t size);

void SetSocketDirectory(const std::string& directory);

// The address of the Unix-domain socket at `path` (cut to fit).
sockaddr_un SocketAddress(const std::string& path);

}  // namespace zyl::bench
