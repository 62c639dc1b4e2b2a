// CGenMuxConfigProxy: the generic proxy's configuration: the registry group
// named by the ProgID the proxy stands for, and the group "Common"
// (CGenMuxConfigGroups), and the group's server interface as the proxy's
// default interface.
//
// Ownership and threads as CGenMuxConfig.
#pragma once

#include "proxystub/core/gen_mux_config_groups.h"

namespace zyl::ferrox {

class CGenMuxConfigProxy : public CGenMuxConfigGroups {
 public:
  CGenMuxConfigProxy() = default;

  IID GetDefaultIID() const { return progid_.GetServerIID(); }
  bool IsServerIID(const IID& iid) const { return progid_.IsServerIID(iid); }

 protected:
  ~CGenMuxConfigProxy() override = default;
};

}  // namespace zyl::ferrox
