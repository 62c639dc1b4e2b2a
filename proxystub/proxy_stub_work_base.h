// CProxyStubWorkBase: the common base of the work objects that stand behind
// universal interface objects (proxy side) and behind published objects
// (stub side). This base holds what both sides share: the object's own id
// and the remote id of its counterpart, and the conversion between a call
// frame and a call telegram (BuildTelegram, PrepareInParams, call_telegram.h
// describes the bytes). The proxy and stub work classes override Execute
// (carry one call out), OnQueryInterface, and the two object-key hooks
// through which interface pointers become object keys on the wire and keys
// become interface pointers again.
//
// Ownership: reference counted (starts at 1). Threads: telegrams of
// different calls are built and read on different threads at once; the
// base keeps no per-call state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"
#include "proxystub/ferrox_types.h"

struct IUnknown;

namespace zyl::ferrox {

class CFunctionData;
class CGenMuxConfig;
class CTLBInterface;

class CProxyStubWorkBase : public RefCounted {
 public:
  CProxyStubWorkBase();

  // Carries one call out with the proxy-side call data; the result is the
  // method's HRESULT. The base has nowhere to send it: RPC_E_DISCONNECTED.
  virtual HRESULT Execute(CFunctionData* call);
  // A query for another interface of the remote object: E_NOINTERFACE here.
  virtual HRESULT OnQueryInterface(REFIID iid, void** out);
  // Notifications from the universal object (its owner went, it is being
  // destroyed); nothing to do in the base.
  virtual void DetachProxy() {}
  virtual void Unregister() {}
  virtual void DropUniversalObject() {}

  // Writing an interface pointer: the flag (1: the pointer is a universal
  // object standing for an object of the receiver; 0: an object of this
  // side) and the key under which the receiver finds it. The base can name
  // only null: flag 0 and a zero key.
  virtual void KeyForObject(IUnknown* object, const IID& iid, uint32_t* flag, GUID* key);
  // Reading one: the interface pointer (one reference) for a flag and key,
  // or null. The base knows no objects: null.
  virtual IUnknown* ObjectForKey(uint32_t flag, const GUID& key, const IID& iid);

  // Frame -> telegram. `request` true writes the in-values of a call,
  // false the out-values of a reply. The header is zero except the result
  // (offset 68) and the parameter count (offset 72); the caller fills the
  // rest. False (and a trace) when some carried parameter cannot travel.
  bool BuildTelegram(std::string* out, CFunctionData* frame, bool request);
  // Telegram -> frame. `direction` 0 reads a request's in-values, 1 a
  // reply's out-values. With an empty *frame it is made from the model of
  // `config` (interface by the IID at offset 20, method by the index at 8).
  // False when the telegram is short, names nothing described, or holds a
  // count, length or value that does not fit what the frame can hold.
  bool PrepareInParams(const uint8_t* telegram, size_t length, CGenMuxConfig* config,
                       CFunctionData** frame, int direction);

  const GUID& id() const { return id_; }
  const GUID& remote_id() const { return remote_id_; }
  void set_remote_id(const GUID& id) { remote_id_ = id; }

 protected:
  ~CProxyStubWorkBase() override = default;

 private:
  GUID id_{};
  GUID remote_id_{};
};

}  // namespace zyl::ferrox
