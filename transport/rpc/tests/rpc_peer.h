// A computer of the RPC transport tests: a child process of the test binary
// that loads Trevick and Varrow by name, drives them only through their
// PAL_ functions, and also speaks the RPC interface directly as a "raw"
// client (to act as an older client or as a third party). Commands come on
// stdin, answers and events go to stdout, one line each.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_lines.h"

namespace rpc_test {

// A message of `size` bytes: a telegram header (data offset 32) when it is
// large enough, then a pattern.
std::vector<unsigned char> Message(size_t size, unsigned seed);
unsigned Hash(const void* data, size_t length);

// The test side of a peer: reads lines until one starts with a prefix and
// keeps the events met on the way.
using Peer = zyl::test::ChildLines;

std::vector<std::string> Words(const std::string& line);

}  // namespace rpc_test
