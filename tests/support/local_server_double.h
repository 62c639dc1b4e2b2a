// The main of a test double that runs as a local server program:
// "-RegServer" registers its classes, their type library and the double's
// control library (optional); "-UnregServer" removes them; anything else
// (as "-Embedding") serves in the multithreaded apartment until the last
// object goes, at most two minutes, so that a server a broken test left
// behind ends on its own. Never shipped.
#pragma once

#include <span>

#include "platform/comkit/inproc_server.h"

namespace zyl::test {

// The program's exit code; serving ends the process with 0 (_exit: calls
// of the double's own threads may still be winding down, nothing is left
// to flush).
int RunLocalServerDouble(int argc, char** argv, std::span<const zyl::com::ClassEntry> classes,
                         const zyl::com::TypeLibrary* type_lib,
                         const zyl::com::TypeLibrary* control_lib);

}  // namespace zyl::test
