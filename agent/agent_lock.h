// The agent lock: one process-wide recursive lock that guards the computer,
// object and type maps (and the set-up of the sockets). Taking the computer
// map's lock and then the object map's lock is entering it twice on one
// thread. Type servers and other outside code are never called under it.
#pragma once

#include <mutex>

namespace zyl::agent {

std::recursive_mutex& AgentLock();

using AgentLockGuard = std::lock_guard<std::recursive_mutex>;

}  // namespace zyl::agent
