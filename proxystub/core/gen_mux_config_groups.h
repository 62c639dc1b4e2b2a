// CGenMuxConfigGroups: the part that the generic proxy's and the generic
// stub's configurations share: the registry group named by the ProgID
// (first) and the group "Common" (second). An interface is supported when
// either group names it; its type library is found through the ProgID group
// first.
//
// Ownership and threads as CGenMuxConfig: the groups are read once by
// InitForProgID and read-only afterwards.
#pragma once

#include <string>

#include "proxystub/core/gen_mux_config.h"
#include "proxystub/core/interface_description.h"

namespace zyl::ferrox {

class CGenMuxConfigGroups : public CGenMuxConfig {
 public:
  CGenMuxConfigGroups() : progid_(this), common_(this) {}

  // Call modes from the options, then both groups; true when the ProgID's
  // group was found.
  bool InitForProgID(const std::u16string& progid, const VARIANT* options);
  bool IsSupported(const IID& iid) override;
  bool GetTypeLibInfo(const IID& iid, GUID* libid, USHORT* major, USHORT* minor, LCID* lcid,
                      std::u16string* path) override;

 protected:
  ~CGenMuxConfigGroups() override = default;

  CInterfaceDescription progid_;
  CInterfaceDescription common_;
};

}  // namespace zyl::ferrox
