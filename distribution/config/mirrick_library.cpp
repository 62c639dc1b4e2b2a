#include "distribution/config/mirrick_module.h"

#include "distconfig.h"

namespace zyl::mirrick {

const zyl::com::TypeLibrary kDistConfLibrary{&LIBID_DISTCONFLib, 1, 0, u"distconfig.tlb"};

}  // namespace zyl::mirrick
