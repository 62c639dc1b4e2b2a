// The library's COM module: its lock count keeps the library loaded while
// any of its objects lives (the client objects and the notification sinks).
#pragma once

#include "platform/comkit/module.h"

namespace zyl::redundancy {

zyl::com::Module* ThistowModule();

}  // namespace zyl::redundancy
