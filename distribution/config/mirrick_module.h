// The COM module of the distribution configuration library: its lock count
// keeps the library loaded while any DistribConfig or CDCMap object lives.
// The type library DISTCONFLib ("distconfig.tlb") gives the dispatch parts
// of the dual interfaces their type information.
#pragma once

#include "platform/comkit/dual_interface.h"
#include "platform/comkit/module.h"

namespace zyl::mirrick {

extern const zyl::com::TypeLibrary kDistConfLibrary;

// Defined by the library's entry points (and by tests that compile the
// classes in).
zyl::com::Module* MirrickModule();

}  // namespace zyl::mirrick
