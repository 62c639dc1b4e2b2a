// The program Tandrel: the redundancy control's service and local COM
// server of an instance.
#include "redundancy/control/tandrel_module.h"

int main(int argc, char** argv) {
  zyl::redundancy::CServiceModule module;
  return module.Main(argc, argv);
}
