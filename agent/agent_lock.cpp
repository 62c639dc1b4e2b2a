/*
 * Hands out one function-local static lock, built on the first call.
 */
#include "agent/agent_lock.h"

namespace zyl::agent {

std::recursive_mutex& AgentLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace zyl::agent
