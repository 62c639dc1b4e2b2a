// The program Mossgrave: the redundancy state server, a local COM server
// started on demand or a service.
#include "redundancy/state/mossgrave_module.h"

int main(int argc, char** argv) {
  auto* module = new zyl::redundancy::mossgrave::CServiceModule;
  const int code = module->Main(argc, argv);
  // A thread left running past its limit still uses the module; the
  // process ends around it.
  if (module->OwnThreadsRunning() == 0) delete module;
  return code;
}
