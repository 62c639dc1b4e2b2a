// CProxyWorkBase: the work object behind one universal interface object of
// a generic proxy (or behind a local object that the client handed to the
// server, a sink). A client call arrives at Execute with its call frame and
// leaves as a call telegram through a CProxyRequest; the caller's thread
// waits for the reply, whose out-values are written into the caller's
// memory. A call that arrives from the server for a local object runs on
// the held object.
//
// Interface pointers as arguments: a universal object of the same proxy
// travels as the server's own id of its object (flag 1); any other object
// becomes a new work object of this proxy that holds it (flag 0 and the
// work's own id), which the server may call back and releases with a
// release telegram. Keys received for server objects become new universal
// objects bound to them.
//
// A server that answers "too busy" (0x800706BB) is asked again a bounded
// number of times with a growing pause; then the caller gets the busy
// result.
//
// Ownership: reference counted; registered in its proxy's work registry
// from construction until Unregister. Holds one internal reference on the
// proxy (dropped by DetachProxy) and one on the proxy's configuration.
// Threads: client threads enter Execute concurrently, each with its own
// frame, request and telegram; the proxy lock only guards the pointer.
#pragma once

#include <mutex>
#include <string>

#include "proxystub/core/proxy_stub_work_base.h"

namespace zyl::ferrox {

class CGenericProxy;
class CGenMuxConfigProxy;
class CProxyRequest;

class CProxyWorkBase : public CProxyStubWorkBase {
 public:
  CProxyWorkBase(CGenericProxy* proxy, const IID& iid);

  HRESULT Execute(CFunctionData* frame) override;
  HRESULT OnQueryInterface(REFIID iid, void** out) override;
  void DetachProxy() override;
  CProxyStubWorkBase* GetWorkForInterface(const IID& iid, QvMuxUnknown** object, bool always_new) override;
  void KeyForObject(IUnknown* object, const IID& iid, uint32_t* flag, GUID* key) override;
  IUnknown* ObjectForKey(uint32_t flag, const GUID& key, const IID& iid) override;

  // The proxy with one internal reference, or null after DetachProxy.
  CGenericProxy* GetProxy();
  CGenMuxConfigProxy* config() const { return config_; }
  // Sends the release telegram for a bound remote object (run by the
  // destructor); S_FALSE when nothing was sent.
  virtual HRESULT FreeStubInstance();
  // A new work object and universal object (through *object) for a server
  // object of interface `iid` that a telegram names; connection points and
  // their containers add their connection interface.
  virtual CProxyStubWorkBase* GetWorkForConnection(const IID& iid, QvMuxUnknown** object);

 protected:
  ~CProxyWorkBase() override;
  CProxyStubWorkBase* FindWorkElsewhere(const GUID& id) override;

 private:
  HRESULT HandleStandardMethod(CFunctionData* frame);
  HRESULT HandleIncomingInterface(CFunctionData* frame, int index);
  // Sends the frame's call (kind 7: plain call, 5: call with an interface
  // argument) and, for two-way methods, waits for the reply.
  HRESULT SendCall(CFunctionData* frame, uint32_t kind);

  CGenMuxConfigProxy* config_ = nullptr;  // one reference
  std::mutex proxy_mu_;
  CGenericProxy* proxy_ = nullptr;  // one internal reference
};

// A new work object of `proxy` for `iid` of the class the interface needs
// (connection points and their containers have their own), registered.
CProxyWorkBase* NewProxyWork(CGenericProxy* proxy, const IID& iid);

}  // namespace zyl::ferrox
