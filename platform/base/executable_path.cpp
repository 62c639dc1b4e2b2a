// The running program's path, read from the link the kernel keeps for it.
#include "platform/base/executable_path.h"

#include <unistd.h>

namespace zyl::platform {

std::string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return {};
    // readlink truncates silently: only a result shorter than the buffer
    // is known to be whole.
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace zyl::platform
