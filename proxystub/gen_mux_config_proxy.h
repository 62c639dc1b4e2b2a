// CGenMuxConfigProxy: the generic proxy's configuration: the registry group
// named by the ProgID the proxy stands for, and the group "Common"; an
// interface is supported when either names it, and its type library is
// found through the ProgID group first.
//
// Ownership and threads as CGenMuxConfig.
#pragma once

#include "proxystub/gen_mux_config.h"
#include "proxystub/interface_description.h"

namespace zyl::ferrox {

class CGenMuxConfigProxy : public CGenMuxConfig {
 public:
  CGenMuxConfigProxy() : progid_(this), common_(this) {}

  // Call modes from the options, then both groups; true when the ProgID's
  // group was found.
  bool InitForProgID(const std::u16string& progid, const VARIANT* options);
  bool IsSupported(const IID& iid) override;
  bool GetTypeLibInfo(const IID& iid, GUID* libid, USHORT* major, USHORT* minor, LCID* lcid,
                      std::u16string* path) override;
  IID GetDefaultIID() const { return progid_.GetServerIID(); }
  bool IsServerIID(const IID& iid) const { return progid_.IsServerIID(iid); }

 protected:
  ~CGenMuxConfigProxy() override = default;

 private:
  CInterfaceDescription progid_;
  CInterfaceDescription common_;
};

}  // namespace zyl::ferrox
