// CRPCHandler: the partner link and the redundancy-state clients over RPC.
// It turns received RPC messages into inputs of the redundancy driver
// (links, multi-client count, partner telegrams), answers the partner's
// pings, keeps one CMCMap entry per redundancy state server and sends it the
// current state, and binds the ping library for the gateway ping and the
// adapter events.
//
// A client becomes the partner client only when its first partner telegram
// names the configured partner and the transport reports the connection as
// coming from the partner's computer; the number of multi-clients is capped
// by the "MaxMultiClients" setting. A multi-client's announcement or end
// passes the gateway check to the driver only when its result changed (see
// MultiClientInput in rpc_handler.cpp).
//
// Threads: the handlers run on the RPC thread; the driver's threads call
// the IPartnerRpcLink operations, CheckPartner and the sends; the main
// thread calls Connect2Partner and SendState. The list lock guards the
// multi-client list and is never held while the driver is called; the
// gateway check runs outside the driver's lock. Losing both partner links
// on the driver's request is queued to the RPC thread, so that the
// handlers never take the driver's lock from inside it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "redundancy/control/driver_host.h"
#include "redundancy/control/rpc_handler_base.h"

namespace zyl::redundancy {

constexpr DWORD kDefaultMaxMultiClients = 32;

class CRPCHandler : public CRPCHandlerBase, public IPartnerRpcLink {
 public:
  CRPCHandler(const std::u16string& partner_name, IRPCHandlerOwner* owner);
  ~CRPCHandler() override;

  bool ConnectPartner() override { return Connect2Partner(false); }
  BOOL ServerHandler(const RPCMessage& message) override;
  BOOL ClientHandler(const RPCMessage& message) override;
  virtual bool Connect2Partner(bool update);

  bool CheckPartner(bool update);
  bool SendToPartnerServer(const std::u16string& text);
  bool SendToPartnerClient(const std::u16string& text);
  // The state message to one multi-client (or every one for kNoRpcLink).
  void SendState(int state, DWORD client, bool only_changes);
  void SendVersion(DWORD version);
  // The gateway check itself (the ping library's; false without it).
  virtual bool PingGatewayReachable();
  // The gateway check, its result remembered for the multi-clients' inputs
  // (see MultiClientInput); `changed` (optional) tells whether it differs
  // from the last one.
  bool GatewayReachable(bool* changed = nullptr);
  size_t MultiClientCount();
  // The name and version of a multi-client entry (false when none).
  bool MultiClient(DWORD client, std::u16string* name, DWORD* version);
  // Every multi-client's identifier and name, in arrival order.
  std::vector<std::pair<DWORD, std::u16string>> MultiClients();
  void set_max_multi_clients(DWORD count) { max_multi_clients_ = count; }

  // IPartnerRpcLink.
  bool SendOnClientLink(const std::u16string& telegram) override {
    return SendToPartnerServer(telegram);
  }
  bool SendOnServerLink(const std::u16string& telegram) override {
    return SendToPartnerClient(telegram);
  }
  void CheckPartner(WPARAM argument) override { CheckPartner(argument != 0); }
  void PartnerLinksLost() override;

  // Called by the ping library on its thread.
  void AdapterEvent(const WCHAR* mac, DWORD status);

 protected:
  // The peer computer of a client connection as the transport reports it
  // (empty when unknown).
  virtual std::u16string ClientPeer(DWORD client);

 private:
  struct Ping;
  std::u16string PingText(bool update) const;
  bool PeerIsPartner(const std::u16string& peer) const;
  CMCMap* FindEntry(DWORD client);  // under list_lock_
  // Finds the entry of `client` or makes one (false when the cap is reached).
  CMCMap* FindOrMakeEntry(DWORD client, const std::u16string& name);
  std::unique_ptr<CMCMap> TakeEntry(DWORD client);
  void ServerLinkGone(DWORD client, bool rundown);
  // A multi-client's announcement or end, with the multi-client count.
  void MultiClientInput(IRPCDriverPort* driver, int count);
  std::u16string computer_name_;
  DWORD max_multi_clients_;
  std::mutex list_lock_;
  std::vector<std::unique_ptr<CMCMap>> entries_;
  std::unique_ptr<Ping> ping_;
  // The last gateway check's result: 1 reachable, 0 not, -1 none yet.
  std::atomic<int> last_gateway_{-1};
};

}  // namespace zyl::redundancy
