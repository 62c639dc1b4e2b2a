// CGenMuxConfigStub: the generic stub's configuration: the registry group
// named by the ProgID that the stub publishes (first) and the group
// "Common" (second) (CGenMuxConfigGroups). It also decides
// which work object stands for an interface of a published object
// (CreateWork) and makes the universal interface objects of the stub
// (CreateMuxUnknown).
//
// Ownership: reference counted, owned by its CGenericStub; works hold a
// reference too (they may outlive the stub's use of it). Threads: the groups
// are read once by Init on the caller's thread and read-only afterwards;
// the model lookups lock in the base.
#pragma once

#include <string>

#include "proxystub/core/gen_mux_config_groups.h"

struct IQvGenericStub2;

namespace zyl::ferrox {

class CGenericStub;
class CStubWorkBase;

class CGenMuxConfigStub : public CGenMuxConfigGroups {
 public:
  CGenMuxConfigStub() = default;

  // 1 for the ProgID group's server interface, 2 for one of its supported
  // interfaces, 0 otherwise.
  int Classify(const IID& iid) const { return progid_.Classify(iid); }
  IID GetServerIID() const { return progid_.GetServerIID(); }

  // A new work object for `iid` (one reference), or null when the stub
  // does not remote that interface.
  CStubWorkBase* CreateWork(const IID& iid, CGenericStub* stub);
  // A universal object for `iid` over a new work of this stub (one
  // reference), or null; *work (optional) gets the work, one reference.
  QvMuxUnknown* CreateMuxUnknown(const IID& iid, CGenericStub* stub, CStubWorkBase** work = nullptr);

 protected:
  ~CGenMuxConfigStub() override = default;
};

}  // namespace zyl::ferrox
