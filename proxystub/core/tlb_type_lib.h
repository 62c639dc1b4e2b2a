// CTLBTypeLib: one loaded type library as the generic proxy and stub see
// it: a map IID -> CTLBInterface. Three forms: the built-in library (the
// descriptions of IGenericUnknown, IDispatch and IEnumVARIANT, made in
// code), a library loaded from a file path, and a registered library
// (LibID, versions, locale). Parse fills the map from the library
// (CTLBParser) and then applies the special-method and member-link tables.
//
// Ownership: reference counted (starts at 1); owns one reference per
// interface in the map. Threads: any; the map has its own lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/base/guid.h"
#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/tlb_interface.h"

namespace zyl::ferrox {

class CGenMuxConfig;

enum class TypeLibSource { kPath = 0, kRegistry = 1, kBuiltIn = 2 };

class CTLBTypeLib : public RefCounted {
 public:
  // The built-in library, filled at once.
  static CTLBTypeLib* CreateBuiltIn(CGenMuxConfig* config);
  static CTLBTypeLib* CreateFromPath(CGenMuxConfig* config, const std::u16string& path);
  static CTLBTypeLib* CreateFromRegistry(CGenMuxConfig* config, const GUID& libid, USHORT major,
                                         USHORT minor, LCID lcid);

  // Loads and describes the library (nothing for the built-in form).
  HRESULT Parse();
  // A counted reference, or null.
  CTLBInterface* FindInterface(const IID& iid);
  // Replaces an entry of the same IID; takes its own reference.
  void AddInterface(CTLBInterface* description);
  // Empties every interface's function array and the map.
  void Clear();

  TypeLibSource source() const { return source_; }
  CGenMuxConfig* config() const { return config_; }
  void SetAttributes(const GUID& libid, USHORT major, USHORT minor, int syskind, LCID lcid) {
    libid_ = libid;
    major_ = major;
    minor_ = minor;
    syskind_ = syskind;
    lcid_ = lcid;
  }
  const GUID& libid() const { return libid_; }

 protected:
  ~CTLBTypeLib() override;

 private:
  CTLBTypeLib(CGenMuxConfig* config, TypeLibSource source);
  void BuildBuiltIns();

  TypeLibSource source_;
  CGenMuxConfig* config_;  // not counted: the configuration owns its libraries
  GUID libid_{};
  USHORT major_ = 0;
  USHORT minor_ = 0;
  int syskind_ = 1;
  LCID lcid_ = 0;
  std::u16string path_;
  std::mutex mu_;
  std::map<IID, CTLBInterface*, platform::GuidLess> interfaces_;
};

}  // namespace zyl::ferrox
