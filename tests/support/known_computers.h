// Computers that discovery knows, for tests that name other test hosts: an
// entry of the agent's computer-name table, written with the agent's own
// writer, where the ping library's name resolution finds it (the secure
// one too). The table stays while the process lives.
#pragma once

#include "platform/base/types.h"

namespace zyl::test {

// `address` in network byte order. False when the table cannot be written.
bool KnowComputer(const WCHAR* name, DWORD address);

}  // namespace zyl::test
