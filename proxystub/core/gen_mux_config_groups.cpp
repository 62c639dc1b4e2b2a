#include "proxystub/core/gen_mux_config_groups.h"

namespace zyl::ferrox {

bool CGenMuxConfigGroups::InitForProgID(const std::u16string& progid, const VARIANT* options) {
  SetCallModes(options);
  bool found = progid_.Load(progid);
  common_.Load(u"Common");
  return found;
}

bool CGenMuxConfigGroups::IsSupported(const IID& iid) {
  return progid_.Classify(iid) ? true : common_.Supports(iid);
}

bool CGenMuxConfigGroups::GetTypeLibInfo(const IID& iid, GUID* libid, USHORT* major, USHORT* minor, LCID* lcid,
                                         std::u16string* path) {
  CGenMuxConfig::GetTypeLibInfo(iid, libid, major, minor, lcid, path);
  return progid_.FindTypeLibrary(iid, libid, major, minor, lcid, path) ||
         common_.FindTypeLibrary(iid, libid, major, minor, lcid, path);
}

}  // namespace zyl::ferrox
