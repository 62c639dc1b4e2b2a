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

#include "tests/support/child_process.h"

namespace zyl::bench {

inline constexpr int kBatch = 16;
// A lost partner ends the run instead of hanging it.
inline constexpr std::chrono::seconds kBound{20};

// 1 MiB + 1 bytes of a fixed pattern; a message of n bytes is its first n.
const std::vector<uint8_t>& Pattern();
bool CheckPattern(const uint8_t* data, size_t size);

void SetSocketDirectory(const std::string& directory);
const std::string& SocketDirectory();

// The address of the Unix-domain socket at `path` (cut to fit).
sockaddr_un SocketAddress(const std::string& path);

// One message on the socket: u32 length, then the bytes.
bool SendFrame(int fd, const uint8_t* data, uint32_t size);
// Receives one message into a new buffer (malloc; the caller frees it), as a
// channel's receiver does; null when the peer went away.
uint8_t* ReceiveFrame(int fd, uint32_t* size);

// One message of `size` pattern bytes to an echoing peer and back, checked;
// one batch of kBatch messages to a checking peer and its answer, checked.
// Each received message gets a buffer of its own, as a channel's receiver
// does.
bool SocketRoundTrip(int fd, uint32_t size);
bool SocketBatch(int fd, uint32_t size);

// The socket's peer, a child that echoes each message ("echo") or checks
// each message and answers each batch with one byte 1 ("sink"), connected
// through a socket in `dir`; fd is -1 when that failed.
struct SocketPair {
  SocketPair(const char* mode, const std::string& dir);
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  zyl::test::ChildProcess child;
  int fd = -1;
};

}  // namespace zyl::bench
