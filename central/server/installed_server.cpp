/*
 * Joins one installed application to the listeners of the protocols it may use. A request is
 * reduced to its effective protocols; the stub leaves the listeners outside that set, has the
 * singleton provide the others and adds itself to them. The bits in installed_ hold the outcome
 * and tell a rundown which listeners to leave. A rundown is final: an install after it fails.
 */
#include "central/server/installed_server.h"

#include "central/server/harbek_trace.h"
#include "central/server/phys_rpc_server.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "transport/pal_provider.h"

IServerStubCore* CInstalledServer::Create(uint16_t stub_id, IHarbekNotify* notify,
                                          const std::u16string& uuid,
                                          const ApplicationIdentity& identity,
                                          CQvEPhysRPCServer* owner) {
  return new CInstalledServer(stub_id, notify, uuid, identity, owner);
}

CInstalledServer::CInstalledServer(uint16_t stub_id, IHarbekNotify* notify,
                                   const std::u16string& uuid, const ApplicationIdentity& identity,
                                   CQvEPhysRPCServer* owner)
    : id_(stub_id), notify_(notify), uuid_(uuid), identity_(identity), owner_(owner) {
  if (notify_ != nullptr) notify_->AddRef();
}

CInstalledServer::~CInstalledServer() {
  if (notify_ != nullptr) notify_->Release();
}

ULONG CInstalledServer::AddRef() { return ++refs_; }

ULONG CInstalledServer::Release() {
  // The new count is kept in a local, because the member is gone once the object has deleted
  // itself.
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT CInstalledServer::InstallService(DWORD requested, bool remote) {
  CCheckedMutexLock lock(install_lock_);
  if (run_down_) return E_FAIL;
  // Stored before anything can fail, so the status report shows the last request even when no
  // protocol could be installed.
  requested_.store(requested);
  DWORD effective = CQvEPhysRPCServer::EffectiveProtocols(
      requested, remote, CQvEPhysRPCServer::ReadLevel(), CQvEPhysRPCServer::ReadCompatMode());
  // Protocols no longer allowed are left first.
  DWORD installed = installed_.load();
  // Example: with installed 0x3 and effective 0x6, bit 0 is left here and 0x2 remains. The second
  // loop then tries bits 1 and 2 and ends with 0x6 if the listener for bit 2 accepts the stub.
  for (uint16_t id = 0; id < kProtocolCount; ++id) {
    DWORD flag = 1u << id;
    if ((installed & flag) == 0 || (effective & flag) != 0) continue;
    if (IOnePALServerCore* listener = owner_->GetOnePALServer(id)) {
      listener->RemoveServerStub(id_);
      listener->Release();
    }
    installed &= ~flag;
  }
  owner_->EnsurePALServers(effective);
  for (uint16_t id = 0; id < kProtocolCount; ++id) {
    DWORD flag = 1u << id;
    if ((effective & flag) == 0) continue;
    IOnePALServerCore* listener = owner_->GetOnePALServer(id);
    if (listener == nullptr) {
      installed &= ~flag;
      HarbekTrace(kTraceWarning, 1,
                  u"<QVE> CInstalledServer InstallService (%ls): protocol 0x%08X not available",
                  uuid_.c_str(), flag);
      continue;
    }
    // A refusal does not clear the bit: a listener that already has this stub may refuse the
    // second add, and the stub is still installed there.
    if (SUCCEEDED(listener->AddServerStub(this))) installed |= flag;
    listener->Release();
  }
  installed_.store(installed);
  // An installation without any protocol serves nobody: it is a failure.
  return installed != 0 ? S_OK : PAL_E_PROTOCOL_UNAVAILABLE;
}

HRESULT CInstalledServer::Rundown() {
  DWORD installed;
  {
    CCheckedMutexLock lock(install_lock_);
    // Set under the install lock, so an install that is waiting for the lock fails instead of
    // joining listeners again.
    run_down_ = true;
    installed = installed_.exchange(0);
    for (uint16_t id = 0; id < kProtocolCount; ++id) {
      if ((installed & (1u << id)) == 0) continue;
      if (IOnePALServerCore* listener = owner_->GetOnePALServer(id)) {
        listener->RemoveServerStub(id_);
        listener->Release();
      }
    }
  }
  // Called once the stub has left its listeners, since they can count as idle only then. A second
  // rundown finds no bits and passes 0.
  owner_->ReleaseIdlePALServers(installed);
  return S_OK;
}

void CInstalledServer::RundownPal(uint16_t protocol_id) {
  // Keeps the shift below within the 32 bits of the flags.
  if (protocol_id >= kProtocolCount) return;
  installed_.fetch_and(~(1u << protocol_id));
}

HRESULT CInstalledServer::GetClientInfo(uint16_t, DWORD info_flag, VARIANT* out) {
  if (out == nullptr) return E_FAIL;
  DWORD flag = info_flag;
  // Bit 0x8000 is dropped before the range test: 0x8003 is treated as 3. The value 0x80FF keeps
  // the bit and is refused, while plain 255 is accepted.
  if (flag != 0x80FF && (flag & 0x8000) != 0) flag &= ~0x8000u;
  bool known = (flag >= 1 && flag <= 10) || flag == 255;
  if (!known) return E_FAIL;
  // This record carries no clients: every client is unknown.
  VariantInit(out);
  return S_OK;
}

void CInstalledServer::WriteStatus(std::u16string* report) {
  if (report == nullptr) return;
  *report += zyl::platform::FormatW(u"    requested 0x%08X installed 0x%08X\r\n", requested_.load(),
                                    installed_.load());
}
