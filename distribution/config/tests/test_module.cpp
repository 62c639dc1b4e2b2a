// The module of the classes compiled into the tests.
#include "distribution/config/mirrick_module.h"

zyl::com::Module* zyl::mirrick::MirrickModule() {
  static zyl::com::Module module;
  return &module;
}
