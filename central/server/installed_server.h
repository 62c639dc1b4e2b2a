// CInstalledServer: the installation record of one application server, the
// built-in server stub of the singleton. It keeps the application's sink,
// UUID text and identity, computes the effective protocols of a request,
// has the singleton make their listeners and installs itself on each; it
// carries no clients of its own. The server stub with logical connections
// derives from it (or replaces it through the singleton's factory).
//
// Ownership: reference counted, one reference for the creator; holds one
// reference on the sink and none on the singleton (which outlives it).
// Threads: any thread; one lock guards the installed flags (never held
// while the singleton or a listener is called).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "central/server/harbek_parts.h"
#include "common/base/checked_mutex.h"

class CInstalledServer : public IServerStubCore {
 public:
  static IServerStubCore* Create(uint16_t stub_id, IHarbekNotify* notify,
                                 const std::u16string& uuid, const ApplicationIdentity& identity,
                                 CQvEPhysRPCServer* owner);

  CInstalledServer(uint16_t stub_id, IHarbekNotify* notify, const std::u16string& uuid,
                   const ApplicationIdentity& identity, CQvEPhysRPCServer* owner);

  ULONG AddRef() override;
  ULONG Release() override;
  uint16_t GetID() const override { return id_; }
  const std::u16string& GetUuid() const override { return uuid_; }
  const ApplicationIdentity& GetIdentity() const override { return identity_; }
  IHarbekNotify* GetNotify() const override { return notify_; }
  DWORD GetRequestedFlags() const override { return requested_.load(); }
  DWORD GetInstalledFlags() const override { return installed_.load(); }
  HRESULT InstallService(DWORD requested, bool remote) override;
  HRESULT Rundown() override;
  void RundownPal(uint16_t protocol_id) override;
  HRESULT GetClientInfo(uint16_t client_id, DWORD info_flag, VARIANT* out) override;
  void WriteStatus(std::u16string* report) override;

 protected:
  ~CInstalledServer() override;
  CQvEPhysRPCServer* owner() const { return owner_; }

 private:
  std::atomic<ULONG> refs_{1};
  const uint16_t id_;
  IHarbekNotify* notify_;
  const std::u16string uuid_;
  const ApplicationIdentity identity_;
  CQvEPhysRPCServer* owner_;
  CCheckedMutex install_lock_;  // one install or rundown at a time
  std::atomic<DWORD> requested_{0};
  std::atomic<DWORD> installed_{0};
  bool run_down_ ZYL_GUARDED_BY(install_lock_) = false;
};
