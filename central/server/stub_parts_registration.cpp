// Compiled into the Harbek program: plugs the data path into the process
// object before main runs.
#include "central/server/stub_parts.h"

namespace {

const bool g_registered = (RegisterHarbekDataPath(), true);

}  // namespace
