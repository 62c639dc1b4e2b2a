// The program Vessany: the distribution service, a service of the instance
// and the local COM server of ZylDistService.
#include "distribution/service/vessany_module.h"

int main(int argc, char** argv) {
  CVessanyModule module;
  return module.Main(argc, argv);
}
