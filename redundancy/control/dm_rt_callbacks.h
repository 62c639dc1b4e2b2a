// The callbacks that the module hands to the runtime's data manager for its
// AS connections: CDmRtConnStateChangeCB hears the state changes of one
// registered connection and passes them to the module's connection list and
// to the watch of the runtime provider ("Ostlin"); CDmRtConnOnlineEditCB
// hears connections added to or removed from the project while it runs.
// Neither holds state of its own. Threads: the data manager's call threads.
#pragma once

#include <string>

#include "ostlin.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "redundancy/control/module_sink.h"
#include "redundancy/control/rm_master_sink.h"
#include "tandrel.h"

namespace zyl::redundancy {

class IDmRtConnHost : public IModuleSink {
 public:
  // Under the AS connection lock (held only for this): the state of the
  // listed connection of that name; false when it is not listed.
  virtual bool StoreConnectionState(const std::u16string& name, LONG state) = 0;
  // The watch of the runtime provider with its cookie (one reference for
  // the caller), or null.
  virtual IASConnectionWatch* RuntimeProvider(LONG* cookie) = 0;
  // One connection added (add) or removed.
  virtual HRESULT EnumASConnections(const std::u16string& name, bool add) = 0;

 protected:
  ~IDmRtConnHost() = default;
};

class CDmRtConnStateChangeCB
    : public zyl::com::ObjectRoot,
      public zyl::com::DualInterface<IQvDmRtConnStateChangeCB, kOstlinTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IQvDmRtConnStateChangeCB>,
                                            zyl::com::ImplementsVia<IDispatch, IQvDmRtConnStateChangeCB>>;
  explicit CDmRtConnStateChangeCB(IDmRtConnHost* host) : host_(host) {}
  STDMETHODIMP StateChanged(BSTR connection_name, LONG state) override;

 private:
  IDmRtConnHost* const host_;
};

class CDmRtConnOnlineEditCB
    : public zyl::com::ObjectRoot,
      public zyl::com::DualInterface<IQvDmRtConnOnlineEditCB, kOstlinTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IQvDmRtConnOnlineEditCB>,
                                            zyl::com::ImplementsVia<IDispatch, IQvDmRtConnOnlineEditCB>>;
  explicit CDmRtConnOnlineEditCB(IDmRtConnHost* host) : host_(host) {}
  STDMETHODIMP ConnectionOnlineEditCB(BSTR connection_name, LONG reason) override;

 private:
  IDmRtConnHost* const host_;
};

}  // namespace zyl::redundancy
