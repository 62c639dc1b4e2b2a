// What Ketterly needs of the discovery service, as one interface: discovery
// objects of a type (create, update, remove), the objects matching a filter,
// and events of objects matching a filter delivered to a sink.
//
// The process-wide provider is set with KetterlySetDiscovery (ketterly.h).
// Until one is set, every operation answers REGDB_E_CLASSNOTREG, as a
// computer without a discovery agent does; the information tables work
// without discovery (entries simply have no discovery object). Providers are
// called with Ketterly's locks held and must not call back into Ketterly on
// the calling thread; sink events come on the provider's own threads.
#pragma once

#include <functional>
#include <string>

#include "platform/base/types.h"

namespace zyl::ketterly {

struct DiscoveryObject {
  LONG id = 0;
  std::u16string type;      // object type name
  std::u16string name;      // object name
  std::u16string computer;  // computer that holds the object
  std::u16string state;     // the Data/State text
  bool hasState = false;
};

class IKetterlyDiscoverySink {
 public:
  virtual void OnCreateObject(const DiscoveryObject& object) = 0;
  virtual void OnUpdateObject(const DiscoveryObject& object) = 0;
  virtual void OnRemoveObject(const DiscoveryObject& object) = 0;
  virtual void OnComputerReconnected(const WCHAR* computer) = 0;

 protected:
  ~IKetterlyDiscoverySink() = default;
};

class IKetterlyDiscovery {
 public:
  // Contract of the discovery library's object-type operations: data that is
  // not XML with a State element gives 0x8007000D; an unknown id on update
  // gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
  virtual HRESULT CreateObject(const WCHAR* type, const WCHAR* identity, const WCHAR* name,
                               const WCHAR* data, LONG* id) = 0;
  virtual HRESULT UpdateObject(const WCHAR* type, const WCHAR* identity, LONG id,
                               const WCHAR* data) = 0;
  virtual HRESULT RemoveObject(const WCHAR* type, const WCHAR* identity, LONG id) = 0;
  // Calls `each` once per object matching the XML filter, before returning.
  virtual HRESULT EnumObjects(const WCHAR* identity, const WCHAR* filter,
                              const std::function<void(const DiscoveryObject&)>& each) = 0;
  // S_FALSE when the sink is advised already.
  virtual HRESULT Advise(const WCHAR* identity, const WCHAR* filter,
                         IKetterlyDiscoverySink* sink) = 0;
  virtual HRESULT Unadvise(IKetterlyDiscoverySink* sink) = 0;

 protected:
  ~IKetterlyDiscovery() = default;
};

// The provider in use (never null).
IKetterlyDiscovery& Discovery();
void SetDiscovery(IKetterlyDiscovery* provider);

}  // namespace zyl::ketterly
