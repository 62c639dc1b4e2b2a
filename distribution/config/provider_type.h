// CProviderType: the creation of one first-level provider (GetServer) or
// of one prefix map (GetPrefixMap) for a server type, for the length of one
// call of its owner.
//
// Only classes listed as first-level providers are created: a value named
// by the ProgID (without a leading "@"), or by a display name's prefix
// with its ":" (such as "host:"), under HKLM
// "Software\Wow6432Node\Halvorn\ZYL\DistribConfig\FirstLevelProviders".
// Anything else answers REGDB_E_CLASSNOTREG, so that a configuration file
// cannot make every client load or start a class of its choosing. On this
// computer (the host is its name or "localhost") the class is created in
// process or as a local server; on another computer only through the
// service broker (a class that computer publishes); a display name is bound
// as "host:" + host + "!" + server through the platform's monikers.
//
// Ownership: the owner is not referenced (it outlives the object); the
// provider and the map are handed to the caller or released here.
#pragma once

#include <string>

#include "distconfig.h"
#include "platform/base/types.h"
#include "platform/base/unknown.h"

namespace zyl::mirrick {

inline constexpr const char16_t* kFirstLevelProvidersKey =
    u"Software\\Wow6432Node\\Halvorn\\ZYL\\DistribConfig\\FirstLevelProviders";

class CProviderType {
 public:
  CProviderType(IDistributedConfiguration* owner, BSTR server_type, std::u16string computer)
      : owner_(owner), server_type_(server_type), computer_(std::move(computer)) {}

  // The provider object for the entry (IID string, host, server), queried
  // for that IID, with the configuration handed over.
  HRESULT CreateProvider(BSTR iid, BSTR host, BSTR server, IUnknown** object);
  // The prefix map of the server type as ICDCMap.
  HRESULT PrefixMap(ICDCMap** map);

 private:
  HRESULT CreateObject(BSTR server, BSTR host, IUnknown** object);
  HRESULT HandOver(IUnknown* object, ICDCMap* map);

  IDistributedConfiguration* owner_;
  BSTR server_type_;  // the owner's caller's string
  std::u16string computer_;
};

}  // namespace zyl::mirrick
