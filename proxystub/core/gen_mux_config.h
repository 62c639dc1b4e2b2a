// CGenMuxConfig: what a generic proxy or stub knows about the interfaces it
// serves: the loaded type libraries (the built-in library of IDispatch,
// IEnumVARIANT and IGenericUnknown first), the per-method call modes, and
// the lookup of an interface's description (GetInterface), loading the
// library that describes it on first demand (LoadTypeLibFor, through
// GetTypeLibInfo, which the proxy and stub variants answer from their
// registry groups).
//
// Ownership: reference counted (starts at 1); owns one reference per
// library. UnloadAll empties and releases the libraries (the owner calls it
// when it stops). Threads: any; the lock guards the library list; the
// call-mode map is filled during initialisation and read-only afterwards.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/oleaut/dispatch.h"
#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class CTLBTypeLib;
class CTLBInterface;
class CProxyStubWorkBase;
class QvMuxUnknown;

class CGenMuxConfig : public RefCounted {
 public:
  CGenMuxConfig();

  virtual bool IsSupported(const IID&) { return false; }
  // The library that describes `iid`: a non-empty path, or LibID, versions
  // and locale. False when no group names the IID.
  virtual bool GetTypeLibInfo(const IID& iid, GUID* libid, USHORT* major, USHORT* minor, LCID* lcid,
                              std::u16string* path);
  virtual std::u16string GetServerName() { return std::u16string(); }
  // Display name of an interface for traces.
  static std::u16string GetInterfaceName(const IID& iid);

  // A counted reference to the description of `iid` (IUnknown is looked up
  // as IGenericUnknown), or null.
  CTLBInterface* GetInterface(const IID& iid);
  CTLBInterface* LoadTypeLibFor(const IID& iid);
  // Loads and describes the library at `path` and appends it.
  HRESULT AddTypeLibrary(const std::u16string& path);
  void UnloadAll();

  // A universal object for `iid` over `work`; null when `iid` is not
  // described.
  QvMuxUnknown* CreateMuxUnknown(const IID& iid, IDispatch* owner, CProxyStubWorkBase* work);

  // Call modes from the options: a two-dimensional VARIANT array, one line
  // per interface: an IID string, then method positions (VT_I4) up to the
  // first empty element.
  void SetCallModes(const VARIANT* options);
  void SetCallMode(const IID& iid, int position, uint32_t mode);
  uint32_t CallModeOf(const IID& iid, int position) const;
  const std::map<int, uint32_t>* CallModesOf(const IID& iid) const;
  bool HasCallModes(const IID& iid) const { return CallModesOf(iid) != nullptr; }
  bool IsCallModeMapEmpty() const { return call_modes_.empty(); }

 protected:
  ~CGenMuxConfig() override;

 private:
  CTLBInterface* Search(const IID& iid);

  std::mutex mu_;
  std::vector<CTLBTypeLib*> libraries_;
  std::map<IID, std::map<int, uint32_t>, platform::GuidLess> call_modes_;
};

}  // namespace zyl::ferrox
