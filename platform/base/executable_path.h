// The path of the running program, for code that finds files beside it or
// registers the program by its own path.
#pragma once

#include <string>

namespace zyl::platform {

// Absolute UTF-8 path of the process's executable; empty when the system
// cannot tell it. Allocates: not for signal handlers.
std::string ExecutablePath();

}  // namespace zyl::platform
