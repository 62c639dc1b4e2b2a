// The program Mossgrave: the redundancy state server, a local COM server
// started on demand or a service.
#include "redundancy/state/mossgrave_module.h"

int main(int argc, char** argv) {
  zyl::redundancy::mossgrave::CServiceModule module;
  return module.Main(argc, argv);
}
