// CTLBInfo and CInterfaceDescription: one registry group of the ProxyStub
// configuration (which type library describes which interfaces, which
// interface is the group's server interface, which methods are one-way).
// The group is read from HKLM "SOFTWARE\Wow6432Node\HALVORN\OSTLIN\ProxyStub\<group>",
// or, when that key cannot be opened, from
// "SOFTWARE\Wow6432Node\HALVORN\Shared Components\ZYL\ProxyStub\<group>";
// every sub-key is one type library entry.
//
// Ownership: a description belongs to its configuration; call modes are
// written into the configuration's map (for IIDs it already lists).
// Threads: read once on the initialising thread, read-only afterwards.
#pragma once

#include <string>
#include <vector>

#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class CGenMuxConfig;

struct CTLBInfo {
  GUID libid{};
  GUID server_iid{};
  USHORT major = 0;
  USHORT minor = 0;
  LCID lcid = 0;
  std::vector<GUID> supported;
  std::u16string path;
};

class CInterfaceDescription {
 public:
  explicit CInterfaceDescription(CGenMuxConfig* config) : config_(config) {}

  // True when a root key of the group could be opened.
  bool Load(const std::u16string& group);
  bool IsServerIID(const IID& iid) const;
  bool IsSupportedIID(const IID& iid) const;
  // 1 server IID, 2 supported IID, 0 neither.
  int Classify(const IID& iid) const;
  bool Supports(const IID& iid) const;
  // The entry that covers `iid`: a non-empty path only, or LibID, versions
  // and locale.
  bool FindTypeLibrary(const IID& iid, GUID* libid, USHORT* major, USHORT* minor, LCID* lcid,
                       std::u16string* path) const;
  GUID GetServerIID() const;
  const std::vector<CTLBInfo>& entries() const { return entries_; }

 private:
  CGenMuxConfig* config_;
  std::u16string group_;
  std::vector<CTLBInfo> entries_;
};

}  // namespace zyl::ferrox
