// CStubWorkBase: the stub's work object for one interface of one object.
// Two roles:
//  - it stands for a local object of the server process (the connector or
//    an object the server handed out): telegrams of its client run the
//    call on the held object (Do, through the universal call's reverse
//    direction);
//  - it stands for an object of its client (an event sink, an interface
//    passed in): local calls through its universal object become call
//    telegrams to the client (PrepareAndSendData), and its destruction sends
//    the client a Release telegram.
// Every work belongs to one client (the client id of the telegram that made
// it); interface arguments name only works of that client.
//
// Ownership: reference counted; registered in its stub's work registry from
// construction (one reference each way) until Unregister or the registry is
// emptied. Holds its configuration (counted) and reaches its stub through
// the stub's link only. Threads: any; calls of one work run in parallel,
// each with its own frame and request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "proxystub/core/proxy_stub_work_base.h"

namespace zyl::ferrox {

class CGenericStub;
class CGenMuxConfigStub;
class StubLink;

class CStubWorkBase : public CProxyStubWorkBase {
 public:
  CStubWorkBase(CGenericStub* stub, const IID& iid, uint32_t work_kind = kWorkOrdinary);

  HRESULT Execute(CFunctionData* frame) override { return Do(frame); }
  HRESULT OnQueryInterface(REFIID iid, void** out) override;
  void DetachProxy() override { detached_ = true; }
  void SetRequestContext(const void* header, size_t length, uint32_t client) override;
  CProxyStubWorkBase* GetWorkForInterface(const IID& iid, QvMuxUnknown** object, bool always_new) override;
  const void* CurrentRequestHeader() override { return header_; }
  uint32_t ConnectionId() override { return static_cast<uint32_t>(client_.load()); }

  void KeyForObject(IUnknown* object, const IID& iid, uint32_t* flag, GUID* key) override;
  IUnknown* ObjectForKey(uint32_t flag, const GUID& key, const IID& iid) override;

  // Executes a frame: a frame read from a telegram runs on the held object;
  // a frame of a local caller goes to the client.
  virtual HRESULT Do(CFunctionData* frame);
  HRESULT PrepareAndSendData(CFunctionData* frame);
  // A new work and universal object for an object that travels as an
  // interface argument of this work's calls (connection-point works give
  // theirs the connection interface).
  virtual CProxyStubWorkBase* GetWorkForConnection(const IID& iid, QvMuxUnknown** object) {
    return GetWorkForInterface(iid, object, true);
  }

  int client_id() const { return client_.load(); }
  bool detached() const { return detached_; }
  CGenMuxConfigStub* config() const { return config_; }
  // True when this work belongs to `stub`.
  bool BelongsTo(const CGenericStub* stub) const;
  // The stored header of the last telegram that named this work.
  void CopyHeader(uint8_t out[76]);

 protected:
  ~CStubWorkBase() override;
  std::shared_ptr<StubLink> link_;

 private:
  void SendRelease();

  CGenMuxConfigStub* config_ = nullptr;  // one reference
  const CGenericStub* owner_ = nullptr;  // identity only; reached through link_
  std::atomic<bool> detached_{false};
  std::atomic<int> client_{-1};
  std::mutex header_lock_;
  uint8_t header_[76] = {};
  std::atomic<uint32_t> cookie_{0};

  friend class CStubWorkConnectionPoint;
};

}  // namespace zyl::ferrox
