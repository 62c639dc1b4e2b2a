// CProviderListener: the built-in listener of one protocol: binds the
// protocol's provider (HarbekPALWrapper), listens on its configured
// endpoint and keeps the set of server stubs installed on it. It accepts no
// logical connections of its own; the protocol listener with physical
// connections replaces it through the singleton's factory.
//
// Ownership: reference counted, one reference for the creator; holds one
// reference on the wrapper while listening and one on each installed stub.
// Threads: any thread; one lock guards the stub set and the listen handle
// (never held while a provider is called back into the singleton).
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "central/server/harbek_parts.h"

class HarbekPALWrapper;

class CProviderListener : public IOnePALServerCore {
 public:
  static IOnePALServerCore* Create(uint16_t protocol_id, DWORD protocol_flag,
                                   CQvEPhysRPCServer* owner);

  CProviderListener(uint16_t protocol_id, DWORD protocol_flag);

  ULONG AddRef() override;
  ULONG Release() override;
  uint16_t GetProtocolId() const override { return protocol_id_; }
  DWORD GetProtocolFlag() const override { return protocol_flag_; }
  std::u16string GetProtocolName() const override;
  HRESULT StartListen() override;
  HRESULT Rundown() override;
  HRESULT AddServerStub(IServerStubCore* stub) override;
  HRESULT RemoveServerStub(uint16_t stub_id) override;
  LONG GetInstalledServerCount() const override;
  void WriteStatus(std::u16string* report) override;

 private:
  ~CProviderListener() override;
  static HRESULT OnProviderEvent(ULONG64 listen_handle, DWORD client_id, DWORD event, void* data,
                                 DWORD length, ULONG64 context);

  std::atomic<ULONG> refs_{1};
  const uint16_t protocol_id_;
  const DWORD protocol_flag_;
  mutable std::mutex lock_;
  HarbekPALWrapper* wrapper_ = nullptr;  // while listening
  ULONG64 listen_handle_ = 0;
  std::u16string name_;
  std::map<uint16_t, IServerStubCore*> stubs_;
};
