// CTLBParser: walks one loaded type library and fills a CTLBTypeLib with
// the descriptions of its interfaces (plain and dispatch interfaces; the
// vtable view of a dual interface), each method placed at its vtable slot
// and each parameter described by type, direction and indirection.
//
// Threads: one parser per library and thread; the library's lock guards
// the map it fills.
#pragma once

#include "platform/com/type_lib_interfaces.h"
#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class CTLBTypeLib;
class CTLBInterface;
class CTLBFunction;
class CTLBParameter;
class CGenMuxConfig;

class CTLBParser {
 public:
  CTLBParser(CTLBTypeLib* library, CGenMuxConfig* config) : library_(library), config_(config) {}
  // Every interface type of `lib` into the library; the first failure
  // stops the walk and is returned.
  HRESULT Walk(ITypeLib* lib);
  // One interface type (for a dispatch interface its vtable view when it
  // has one); a new description or null.
  CTLBInterface* DescribeInterface(ITypeInfo* info, HRESULT* hr);

 private:
  HRESULT DescribeFunction(ITypeInfo* info, const FUNCDESC* fd, CTLBInterface* itf,
                           CTLBFunction* f);
  HRESULT DescribeElement(ITypeInfo* info, const TYPEDESC& td, USHORT flags, CTLBFunction* f,
                          CTLBParameter* p);

  CTLBTypeLib* library_;
  CGenMuxConfig* config_;
};

}  // namespace zyl::ferrox
