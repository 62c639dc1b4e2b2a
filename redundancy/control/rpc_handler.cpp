/*
 * Keeps the two RPC links to the partner and the list of multi-clients, and turns what happens on
 * them into driver inputs. Messages from clients of this server go through ServerHandler, those
 * from the partner's server through ClientHandler. A rundown of the partner on one side is passed
 * to the other, after the side's own link identifier is cleared, so that the exchange ends. The
 * link identifiers are atomics shared with the sending methods, while the multi-client entries are
 * reached under list_lock_. CheckPartner marks a check as pending, and a telegram of a known type
 * accepted on either link clears it.
 */
#include "redundancy/control/rpc_handler.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "platform/base/utf.h"
#include "platform/module/library_binding.h"
#include "platform/registry/computer_name.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/tandrel_settings.h"
#include "redundancy/control/telegram/partner_info.h"
#include "redundancy/rpc/rpc_client_dll.h"
#include "redundancy/rpc/rpc_server_dll.h"

namespace zyl::redundancy {

namespace {

using AdapterCallbackFn = HRESULT (*)(void* registration, DWORD state, const WCHAR* description,
                                      const WCHAR* mac, const WCHAR* address, ULONG64 context);
using AnyFn = void (*)();

std::string Utf8(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

// Folds A to Z only. Other letters stay as they are, so names with accented capitals match only
// when those are written alike.
std::u16string Lower(std::u16string text) {
  for (auto& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

bool IsKnownType(DWORD type) {
  switch (type) {
    case RQ_TYPE_VALUE:
    case RQ_TYPE_STATE:
    case RQ_TYPE_AS:
    case RQ_TYPE_PING:
    case RQ_TYPE_QUIT:
    case RQ_TYPE_FAILOVER:
    case RQ_TYPE_WMI:
    case RQ_TYPE_VERSION:
      return true;
    default:
      return false;
  }
}

// The IPv4 and IPv6 addresses `name` resolves to, as texts.
std::vector<std::string> Addresses(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  // One socket type is asked for so that an address is not listed once per type; the zeroed family
  // field lets both IPv4 and IPv6 through. A name that does not resolve gives an empty list, which
  // PeerIsPartner treats as no match.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, address, text, sizeof(text))) out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

std::u16string ThisComputer() {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return u"";
  // On success the call has set size to the length without the terminating zero, so exactly the
  // name is copied.
  return std::u16string(name, size);
}

}  // namespace

// The ping library's functions (all or none bound) and the adapter-callback
// registration.
struct CRPCHandler::Ping {
  zyl::platform::LibraryBinding binding;
  AnyFn ping_by_name = nullptr, ping_by_ip = nullptr, resolve_name = nullptr,
        ping_by_name_ex = nullptr, ping_by_ip_ex = nullptr, ping_gateway = nullptr,
        cache_ping_by_name = nullptr;
  HRESULT (*ping_gateway_ex)(DWORD, DWORD, DWORD) = nullptr;
  HRESULT (*register_adapter_callback)(AdapterCallbackFn, ULONG64, void**) = nullptr;
  HRESULT (*unregister_adapter_callback)(void*) = nullptr;
  DWORD (*is_zyl_adapter)(const WCHAR*) = nullptr;
  void* registration = nullptr;

  // Static because the library takes a plain function pointer; the handler travels as the integer
  // context given at registration and is cast back here.
  static HRESULT Callback(void*, DWORD state, const WCHAR*, const WCHAR* mac, const WCHAR*,
                          ULONG64 context) {
    reinterpret_cast<CRPCHandler*>(context)->AdapterEvent(mac, state);
    return S_OK;
  }
};

CRPCHandler::CRPCHandler(const std::u16string& partner_name, IRPCHandlerOwner* owner)
    : CRPCHandlerBase(partner_name, owner),
      computer_name_(ThisComputer()),
      max_multi_clients_(ReadSettingDword(u"MaxMultiClients", kDefaultMaxMultiClients)),
      ping_(std::make_unique<Ping>()) {
  using zyl::platform::RequiredEntry;
  Ping& p = *ping_;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("PingByName", &p.ping_by_name),
      RequiredEntry("PingByIP", &p.ping_by_ip),
      RequiredEntry("ResolveName", &p.resolve_name),
      RequiredEntry("PingByNameEx", &p.ping_by_name_ex),
      RequiredEntry("PingByIPEx", &p.ping_by_ip_ex),
      RequiredEntry("PingGateway", &p.ping_gateway),
      RequiredEntry("PingGatewayEx", &p.ping_gateway_ex),
      RequiredEntry("Cache_PingByName", &p.cache_ping_by_name),
      RequiredEntry("RegisterAdapterCallback", &p.register_adapter_callback),
      RequiredEntry("UnregisterAdapterCallback", &p.unregister_adapter_callback),
      RequiredEntry("IsZylAdapter", &p.is_zyl_adapter)};
  const bool bound =
      SUCCEEDED(p.binding.Bind("Plonder.dll", entries, zyl::platform::LibraryPlace::kAsNamed));
  Trace(64, "RPCHandler::c'tor - loaded %s - %s", "Plonder.dll", bound ? "OK" : "FAILED");
  // Registration comes last: an event may arrive from here on, and AdapterEvent needs owner_ and
  // the bound entries. A failed registration leaves the pointer null, which tells the destructor
  // that there is nothing to unregister.
  if (bound &&
      FAILED(p.register_adapter_callback(&Ping::Callback, reinterpret_cast<ULONG64>(this),
                                         &p.registration)))
    p.registration = nullptr;
}

CRPCHandler::~CRPCHandler() {
  // Done before anything else is taken down, because the registration carries this object's
  // address and AdapterEvent uses its members.
  if (ping_->registration) {
    const HRESULT hr = ping_->unregister_adapter_callback(ping_->registration);
    Trace(64, "CRPCHandler::UnregisterAdapterCallback() returned: %d", static_cast<int>(hr));
    ping_->registration = nullptr;
  }
  // The RPC thread ends before the entries go: it may be handling one.
  client_.reset();
  if (server_) {
    server_->Disconnect();
    server_->SetCallback(nullptr, nullptr);
  }
  Shutdown();
  // The list is swapped into a local declared outside the locked block, so the entries are
  // destroyed after list_lock_ has been released.
  std::vector<std::unique_ptr<CMCMap>> entries;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    entries.swap(entries_);
  }
}

void CRPCHandler::AdapterEvent(const WCHAR* mac, DWORD status) {
  // The owner hears of each event that names an adapter, before the filter below narrows the
  // events that reach the driver.
  if (mac && owner_) owner_->AdapterState(mac, status);
  // A result of 0 lets the event through, any other drops it. Without the bound library there is
  // no filter to ask, and the event ends here as well.
  if (!mac || !ping_->is_zyl_adapter || ping_->is_zyl_adapter(mac) != 0) return;
  Trace(64, "CRPCHandler::Plonder_AdapterCallback received from %s -  status %u",
        Utf8(mac).c_str(), status);
  IRPCDriverPort* driver = owner_ ? owner_->DriverPort() : nullptr;
  bool reachable;
  // Statuses 1, 3, 6 and 7 count as network up, 2 and 4 as down. Any other, such as 5, returns
  // without an input, so the driver keeps the network state it has.
  switch (status) {
    case 1:
    case 3:
    case 6:
    case 7:
      reachable = true;
      break;
    case 2:
    case 4:
      reachable = false;
      // The trace marks a contradiction only: the driver still holds the network as up. The input
      // below is given either way.
      if (driver && driver->NetworkInput())
        Trace(1, status == 2 ? "CRPCHandler::Plonder_AdapterCallback - !!IsLanConnected = TRUE and "
                               "status [AdapterDisconnected(%u)] received!"
                             : "CRPCHandler::Plonder_AdapterCallback - !!IsLanConnected = TRUE and "
                               "status [InitialStatus_Disconnected(%u)] received!",
              status);
      break;
    default:
      return;
  }
  // -1 stands for a link or count that this event says nothing about; only the network flag is
  // reported.
  if (driver) driver->RPCInput(-1, -1, -1, reachable);
}

bool CRPCHandler::PingGatewayReachable() {
  if (!ping_->ping_gateway || !ping_->ping_gateway_ex) return false;
  return ping_->ping_gateway_ex(3, 20, 20) == 0;
}

bool CRPCHandler::GatewayReachable(bool* changed) {
  const int now = PingGatewayReachable() ? 1 : 0;
  // The exchange stores the new result and fetches the old one in one step, so two threads
  // checking at once cannot both see the same change. The initial -1 equals neither 0 nor 1, which
  // makes the first check count as changed.
  const int before = last_gateway_.exchange(now);
  if (changed) *changed = before != now;
  return now == 1;
}

// The gateway check and the partner's telegrams judge the network
// differently: a telegram finds it up whenever it arrives, the check may
// keep failing on a network whose gateway does not answer (or without the
// network monitor). Passing the check's result with every announcement
// would turn the driver's network input off at each one and the next
// telegram on again; the value would never settle, nor a failover that
// waits for it. So a multi-client's input passes the check's result only
// when it changed since the last check, and otherwise keeps the network
// input the driver holds (read and given under the driver's lock, so that
// no other input comes between). The partner's losses pass the check's
// result as it is.
void CRPCHandler::MultiClientInput(IRPCDriverPort* driver, int count) {
  bool changed = false;
  // Runs even without a driver, so that the remembered result stays current, and before the
  // driver's lock is taken, since a ping can take time.
  const bool reachable = GatewayReachable(&changed);
  if (!driver) return;
  driver->Lock();
  // Example: the check gave 0 last time and gives 0 again while a telegram has set the driver's
  // input to true. Nothing changed, so true is passed back. If the check now gave 1 after 0, that
  // 1 would be passed.
  const bool network = changed ? reachable : driver->NetworkInput();
  if (network != reachable)
    Trace(64, "RPCHandler::MultiClientInput - gateway check still %d, network input kept %d",
          reachable ? 1 : 0, network ? 1 : 0);
  driver->RPCInput(-1, -1, count, network);
  driver->Unlock();
}

std::u16string CRPCHandler::PingText(bool update) const {
  return WriteBareTelegram(kUnsequencedTelegram, u'p', update, computer_name_).substr(0, 46);
}

std::u16string CRPCHandler::ClientPeer(DWORD client) {
  WCHAR text[65] = {};
  // An unknown peer comes back empty, and PeerIsPartner refuses an empty name, so a client without
  // transport information cannot become the partner.
  if (!server_ || !server_->GetClientText(client, text, 65)) return u"";
  return text;
}

bool CRPCHandler::PeerIsPartner(const std::u16string& peer) const {
  if (peer.empty() || partner_name_.empty()) return false;
  if (Lower(peer) == Lower(partner_name_)) return true;
  // The transport may name the peer by its address.
  const std::string peer_text = Utf8(peer);
  // Reached only when the names differ, as resolving can block the calling thread. The comparison
  // is on the address text, so the transport has to write addresses the way inet_ntop does.
  for (const std::string& address : Addresses(Utf8(partner_name_)))
    if (address == peer_text) return true;
  return false;
}

// The caller holds list_lock_, and may use the returned pointer only as long as it does: TakeEntry
// can remove the entry once the lock is free.
CMCMap* CRPCHandler::FindEntry(DWORD client) {
  for (auto& entry : entries_)
    if (entry->client() == client) return entry.get();
  return nullptr;
}

CMCMap* CRPCHandler::FindOrMakeEntry(DWORD client, const std::u16string& name) {
  if (CMCMap* entry = FindEntry(client)) return entry;
  // The cap applies to new entries only; a client already listed was returned above. With a cap of
  // 32, the 33rd client is refused, and a cap of 0 refuses them all.
  if (entries_.size() >= max_multi_clients_) {
    Trace(1, "RPCHandler::SvrHandler - MC clientID[%u] refused: %zu multi-clients already "
             "(MaxMultiClients)", client, entries_.size());
    return nullptr;
  }
  entries_.push_back(
      std::make_unique<CMCMap>(server_, owner_ ? owner_->Diagnosis() : nullptr, client, name));
  return entries_.back().get();
}

// Hands the entry's ownership to the caller, who can still read its name for the trace and
// destroys it outside the lock. FindOrMakeEntry keeps one entry per identifier, so the first match
// is the only one.
std::unique_ptr<CMCMap> CRPCHandler::TakeEntry(DWORD client) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->client() != client) continue;
    std::unique_ptr<CMCMap> entry = std::move(*it);
    entries_.erase(it);
    return entry;
  }
  return nullptr;
}

size_t CRPCHandler::MultiClientCount() {
  std::lock_guard<std::mutex> hold(list_lock_);
  return entries_.size();
}

// Copies name and version out under the lock, so the caller never holds a pointer into the list.
// On false both outputs are left untouched.
bool CRPCHandler::MultiClient(DWORD client, std::u16string* name, DWORD* version) {
  std::lock_guard<std::mutex> hold(list_lock_);
  CMCMap* entry = FindEntry(client);
  if (!entry) return false;
  *name = entry->name();
  *version = entry->version();
  return true;
}

std::vector<std::pair<DWORD, std::u16string>> CRPCHandler::MultiClients() {
  std::lock_guard<std::mutex> hold(list_lock_);
  std::vector<std::pair<DWORD, std::u16string>> clients;
  clients.reserve(entries_.size());
  for (const auto& entry : entries_) clients.emplace_back(entry->client(), entry->name());
  return clients;
}

// Handles the end of a client connection, partner or multi-client. The entry is removed and the
// count taken under list_lock_, which is released before the driver, the gateway check or
// ClientHandler is called.
void CRPCHandler::ServerLinkGone(DWORD client, bool rundown) {
  std::unique_ptr<CMCMap> entry;
  int count;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    entry = TakeEntry(client);
    count = static_cast<int>(entries_.size());
  }
  IRPCDriverPort* driver = owner_ ? owner_->DriverPort() : nullptr;
  // kNoRpcLink must be excluded: with no partner linked, partner_client_id_ holds that same value,
  // and a loss passed on by ClientHandler can carry it too. Without the test such a loss would
  // count as the partner's.
  const bool partner = client != kNoRpcLink && client == partner_client_id_.load();
  if (rundown) {
    Trace(64, "RPCHandler::SvrHandler[CS_S_CLIENT_RUNDOWN] - ClientID[%u] running down...", client);
    if (partner) {
      // Cleared before ClientHandler is called, which answers this kind by calling ServerHandler
      // with partner_client_id_. That nested call then finds kNoRpcLink, takes the multi-client
      // branch and returns; with the old identifier still set the two would call each other again.
      partner_client_id_ = kNoRpcLink;
      RPCMessage lost;
      lost.id = partner_server_id_.load();
      lost.kind = RPC_CS_C_SERVER_RUNDOWN;
      ClientHandler(lost);
      const bool reachable = GatewayReachable();
      // The client link is reported as lost. The server link is reported as lost here only if the
      // gateway does not answer; otherwise -1 leaves it to what ClientHandler reported.
      if (driver) driver->RPCInput(0, reachable ? -1 : 0, count, reachable);
    } else {
      MultiClientInput(driver, count);
    }
    Trace(64, "RPCHandler::ServerHandler[CS_S_CLIENT_RUNDOWN] - ClientID[%u], [%s] ...run down",
          client, entry ? Utf8(entry->name()).c_str() : "");
    return;
  }
  if (!partner) {
    MultiClientInput(driver, count);
    Trace(64, "RPCHandler::SvrHandler[CS_DISCONNECT] - clientID[%u] %s disconnected", client,
          entry ? Utf8(entry->name()).c_str() : "");
    return;
  }
  const bool reachable = GatewayReachable();
  // Held from clearing the link to CounselorUpdate, so that no input made under the driver's lock
  // comes between the loss of the links and its announcement.
  if (driver) driver->Lock();
  partner_client_id_ = kNoRpcLink;
  RPCMessage lost;
  lost.id = partner_server_id_.load();
  // With this kind ClientHandler clears the server link but does not call back into ServerHandler,
  // as it does for a rundown.
  lost.kind = RPC_CS_DISCONNECT;
  ClientHandler(lost);
  if (driver) {
    driver->RPCInput(0, reachable ? -1 : 0, count, reachable);
    driver->CounselorUpdate(true);
    driver->Unlock();
  }
  Trace(64, "RPCHandler::SvrHandler[CS_DISCONNECT] - clientID[%u] (partner) disconnected", client);
}

// Messages without data are link events and return TRUE, even for an unknown kind. Messages with
// data return FALSE when they are dropped. Exceptions end here as FALSE and do not reach the
// caller.
BOOL CRPCHandler::ServerHandler(const RPCMessage& message) {
  try {
    IRPCDriverPort* driver = owner_ ? owner_->DriverPort() : nullptr;
    const DWORD id = message.id;
    if (!message.has_data) {
      switch (message.kind) {
        case RPC_CS_CONNECT: {
          WCHAR application[100] = {};
          if (server_) server_->GetClientInfo(id, application, 100);
          Trace(64, "RPCHandler::SvrHandler[CS_CONNECT] - clientID[%u] remoteApp:%s connected", id,
                Utf8(application).c_str());
          // A new connection is not yet a multi-client or the partner; its first message decides
          // that. The count is therefore the current one, and only the network is reported as up.
          if (driver) driver->RPCInput(-1, -1, static_cast<int>(MultiClientCount()), true);
          break;
        }
        case RPC_CS_DISCONNECT:
          ServerLinkGone(id, false);
          break;
        case RPC_CS_S_CLIENT_RUNDOWN:
          ServerLinkGone(id, true);
          break;
        default:
          break;
      }
      return TRUE;
    }
    switch (message.kind) {
      case RPC_IS_MC: {
        const std::u16string name(message.text.c_str());  // up to its terminating zero
        Trace(64, "RPCHandler::SvrHandler[RPC_IS_MC] - MC clientID[%u] says \"%s\"", id,
              Utf8(name).c_str());
        int count;
        bool accepted;
        {
          std::lock_guard<std::mutex> hold(list_lock_);
          CMCMap* entry = FindOrMakeEntry(id, name);
          accepted = entry != nullptr;
          // The entry may already exist without a name, because a version message can arrive
          // before this announcement; the name is filled in or replaced here.
          if (entry) entry->set_name(name);
          count = static_cast<int>(entries_.size());
        }
        if (!accepted) return FALSE;
        MultiClientInput(driver, count);
        // Posted once the entry is in the list, as SendState reaches only listed clients.
        if (owner_) owner_->PostToMain(WM_ANSWER_CLIENT, 0, static_cast<LPARAM>(id));
        return TRUE;
      }
      case RPC_IS_PARTNER: {
        CPartnerInfo info(message.text.c_str(), message.text.size());
        const DWORD type = info.Type();
        // Checked before the link is looked at, so a telegram of unknown type can never claim the
        // partner link.
        if (!IsKnownType(type)) {
          Trace(1, "RPCHandler::SvrHandler[RPC_IS_PARTNER] - clientID[%u] %s -> dropped", id,
                PartnerTelegramTypeName(type));
          return FALSE;
        }
        bool initial = false;
        if (partner_client_id_.load() == kNoRpcLink) {
          // The comparison is exact and only the configured name is folded, so it relies on
          // Sender() delivering lower case.
          if (info.Sender() != Lower(partner_name_)) {
            Trace(1, "RPCHandler::SvrHandler[RPC_IS_PARTNER] - mismatch partner name expected "
                     "%s vs. %s", Utf8(partner_name_).c_str(), Utf8(info.Sender()).c_str());
            return FALSE;
          }
          const std::u16string peer = ClientPeer(id);
          if (!PeerIsPartner(peer)) {
            Trace(1, "RPCHandler::SvrHandler[RPC_IS_PARTNER] - clientID[%u] names the partner %s "
                     "but comes from \"%s\" -> dropped", id, Utf8(partner_name_).c_str(),
                  Utf8(peer).c_str());
            return FALSE;
          }
          // From here the link is known by its identifier, and name and peer are not compared
          // again. If client 7 is the partner, a partner telegram from client 9 is dropped until
          // ServerLinkGone has cleared the 7.
          partner_client_id_ = id;
          initial = true;
        } else if (partner_client_id_.load() != id) {
          Trace(1, "RPCHandler::SvrHandler[RPC_IS_PARTNER] - mismatch RPC-ClientID expected: %u "
                   "vs. %u", partner_client_id_.load(), id);
          return FALSE;
        }
        if (type == RQ_TYPE_PING) {
          Trace(64, "RPCHandler::SvrHandler[RPC_IS_PARTNER] - %sRQ_TYPE_PING from partner "
                    "(clientID[%u]) says %s want update:%d", initial ? "initial " : "", id,
                Utf8(message.text).c_str(), info.UpdateWanted() ? 1 : 0);
          // The answer is built with update off, so it does not ask for an answer itself and two
          // servers cannot keep each other replying. Pings are not handed to PartnerInput.
          if (info.UpdateWanted()) SendToPartnerClient(PingText(false));
        } else if (driver) {
          driver->PartnerInput(message.text.c_str(), message.text.size(), SOURCE_RPC_SERVER);
        }
        if (driver) {
          // Proof of life from the partner: it clears what CheckPartner set, even if the telegram
          // was not an answer to that ping.
          driver->ResetPending();
          driver->RPCInput(1, -1, -1, true);
          // Any telegram but the quit telegram says the partner runs on; the
          // quit telegram's shutdown announcement must outlive its own link.
          if (type != RQ_TYPE_QUIT) driver->CounselorUpdate(false);
        }
        return TRUE;
      }
      case RPC_IS_RS_VERSION: {
        if (message.bytes.size() < 4) {
          Trace(1, "RPCHandler::SvrHandler[RPC_IS_RS_VERSION] - MC clientID[%u] sent %zu bytes "
                   "-> dropped", id, message.bytes.size());
          return FALSE;
        }
        DWORD version = 0;
        // The lowest byte comes first, as SendVersion writes it: bytes 04 03 02 01 give
        // 0x01020304. Bytes after the fourth are ignored.
        for (int i = 3; i >= 0; --i) version = (version << 8) | message.bytes[i];
        Trace(64, "RPCHandler::SvrHandler[RPC_IS_RS_VERSION] - MC clientID[%u] says: 0x%08x", id,
              version);
        std::lock_guard<std::mutex> hold(list_lock_);
        // A version may come before the announcement; the entry is then made with an empty name
        // and counts toward the cap like any other.
        CMCMap* entry = FindOrMakeEntry(id, u"");
        if (!entry) return FALSE;
        entry->set_version(version);
        return TRUE;
      }
      default:
        Trace(1, "RPCHandler::SvrHandler - clientID[%u] sent kind %u -> dropped", id, message.kind);
        return FALSE;
    }
  } catch (...) {
    return FALSE;
  }
}

// Handles messages from the partner's server. Data is accepted only as partner telegrams and only
// from the current server link; link events return TRUE even when they are ignored.
BOOL CRPCHandler::ClientHandler(const RPCMessage& message) {
  try {
    IRPCDriverPort* driver = owner_ ? owner_->DriverPort() : nullptr;
    const DWORD id = message.id;
    if (message.has_data) {
      if (message.kind != RPC_IS_PARTNER) {
        Trace(1, "RPCHandler::ClientHandler[*] - ServerID %u sent data : %s -> discarded !!", id,
              Utf8(message.text).c_str());
        return FALSE;
      }
      // A telegram can arrive before Connect2Partner has stored the connection's identifier, or
      // after a loss has cleared it. The sender is then adopted as the server link instead of
      // being dropped as a mismatch.
      if (partner_server_id_.load() == kNoRpcLink) {
        partner_server_id_ = id;
        Trace(64, "RPCHandler::ClientHandler[RPC_IS_PARTNER] - invalid m_dwPartnerSrvID reset to "
                  "%u !!", id);
      }
      if (partner_server_id_.load() != id) {
        Trace(1, "RPCHandler::ClientHandler[RPC_IS_PARTNER] - RPC-ID mismatch : m_dwPartnerSrvID "
                 "%u vs. incoming %u", partner_server_id_.load(), id);
        return FALSE;
      }
      Trace(64, "RPCHandler::ClientHandler[RPC_IS_PARTNER] - partner SvrID[%u] says %s", id,
            Utf8(message.text).c_str());
      if (!driver) return TRUE;
      // The link is reported as up before the telegram is judged, so even one of unknown type
      // counts as a sign of the connection. Only known types clear the pending check, and pings go
      // no further than that.
      driver->RPCInput(-1, 1, -1, true);
      CPartnerInfo info(message.text.c_str(), message.text.size());
      const DWORD type = info.Type();
      if (type == RQ_TYPE_PING) {
        driver->ResetPending();
      } else if (IsKnownType(type)) {
        driver->ResetPending();
        driver->PartnerInput(message.text.c_str(), message.text.size(), SOURCE_RPC_CLIENT);
      }
      return TRUE;
    }
    switch (message.kind) {
      case RPC_CS_CONNECT:
        Trace(64, "RPCHandler::ClientHandler[CS_CONNECT] - ServerID %u (re)connected dwNotifyID = "
                  "%u -- post WM_CONNECT_2_PARTNER_SERVER (C2P)", id, id);
        // Connecting and the first ping are left to the main thread.
        if (owner_) owner_->PostToMain(WM_CONNECT_2_PARTNER_SERVER, 0, 0);
        if (driver) driver->RPCInput(-1, -1, -1, true);
        break;
      case RPC_CS_DISCONNECT:
      case RPC_CS_C_SERVER_RUNDOWN: {
        // Ignores the end of a connection that is no longer the partner's, and also ends the
        // exchange with ServerLinkGone, which may pass an identifier that is already cleared.
        if (id == kNoRpcLink || id != partner_server_id_.load()) break;
        // Cleared before ServerHandler runs, because the partner's branch there calls this method
        // again with the value of partner_server_id_; finding kNoRpcLink, that call stops at the
        // test above.
        partner_server_id_ = kNoRpcLink;
        if (message.kind == RPC_CS_C_SERVER_RUNDOWN) {
          RPCMessage lost;
          lost.id = partner_client_id_.load();
          lost.kind = RPC_CS_S_CLIENT_RUNDOWN;
          ServerHandler(lost);
        }
        const bool reachable = GatewayReachable();
        if (driver) driver->RPCInput(reachable ? -1 : 0, 0, -1, reachable);
        break;
      }
      default:
        break;
    }
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

// Both messages are built before either is queued, so a failed allocation queues nothing. The
// first normally clears both links, and the second then finds its client is no longer the partner
// and gives only a multi-client input. If there was no server link, the first is ignored and the
// second does the work.
void CRPCHandler::PartnerLinksLost() {
  auto client_lost = std::make_unique<RPCMessage>();
  client_lost->id = partner_server_id_.load();
  client_lost->kind = RPC_CS_C_SERVER_RUNDOWN;
  auto server_lost = std::make_unique<RPCMessage>();
  server_lost->id = partner_client_id_.load();
  server_lost->kind = RPC_CS_S_CLIENT_RUNDOWN;
  Queue(false, std::move(client_lost));
  Queue(true, std::move(server_lost));
}

bool CRPCHandler::Connect2Partner(bool update) {
  if (!client_) return false;
  if (!client_->Connect()) {
    Trace(1, "RPCHandler::Connect2Partner() - m_pCRPCClientDLL->Connect() returned: FALSE");
    return false;
  }
  // Taken only after a successful Connect; ClientHandler compares incoming telegrams with this
  // identifier.
  partner_server_id_ = client_->connection_id();
  OutMessage ping;
  ping.kind = RPC_IS_PARTNER;
  ping.text = PingText(update);
  // Strictly greater: a partner at exactly kVersionWithUnicodeTelegrams, or a handler without an
  // owner, gives false.
  return Send2Server(ping, owner_ && owner_->PartnerVersion() > kVersionWithUnicodeTelegrams);
}

bool CRPCHandler::CheckPartner(bool update) {
  IRPCDriverPort* driver = owner_ ? owner_->DriverPort() : nullptr;
  if (!client_ || !driver) {
    Trace(1, "RPCHandler::CheckPartner() - Invalid pointer");
    return false;
  }
  if (!client_->IsConnected()) {
    Trace(1, "RPCHandler::CheckPartner() - m_pCRPCClientDLL->IsConnected() FALSE");
    return false;
  }
  if (partner_server_id_.load() == kNoRpcLink) {
    Trace(1, "RPCHandler::CheckPartner() - invalid PartnerSrvID (-1)");
    return false;
  }
  // Set before the send, since the answer arrives on another thread and its ResetPending could
  // otherwise run first and be overwritten. If the send fails, the check stays pending.
  driver->SetPending();
  OutMessage ping;
  ping.kind = RPC_IS_PARTNER;
  ping.text = PingText(update);
  return Send2Server(ping, owner_->PartnerVersion() > kVersionWithUnicodeTelegrams);
}

bool CRPCHandler::SendToPartnerServer(const std::u16string& text) {
  if (partner_server_id_.load() == kNoRpcLink || !RPCThreadRunning() || text.empty()) return false;
  OutMessage message;
  message.kind = RPC_IS_PARTNER;
  message.text = text;
  return Send2Server(message, owner_ && owner_->PartnerVersion() > kVersionWithUnicodeTelegrams);
}

bool CRPCHandler::SendToPartnerClient(const std::u16string& text) {
  // Read once, so that the link tested and the link written to are the same even if the partner is
  // lost in between.
  const DWORD client = partner_client_id_.load();
  if (client == kNoRpcLink || !RPCThreadRunning() || text.empty()) return false;
  OutMessage message;
  message.kind = RPC_IS_PARTNER;
  message.text = text;
  return Send2Client(message, client,
                     owner_ && owner_->PartnerVersion() > kVersionWithUnicodeTelegrams);
}

void CRPCHandler::SendState(int state, DWORD client, bool only_changes) {
  if (!RPCThreadRunning() || !owner_) return;
  std::u16string applications;
  if (!owner_->ApplicationString(&applications)) return;
  IRPCDriverPort* driver = owner_->DriverPort();
  // Asked before list_lock_ is taken, which keeps the driver from being called under it.
  const bool postponed = driver && driver->FaultPostponed();
  const DWORD partner = partner_client_id_.load();
  std::lock_guard<std::mutex> hold(list_lock_);
  for (auto& entry : entries_) {
    if (client != kNoRpcLink && entry->client() != client) continue;
    // The partner gets no state message, even if it has an entry or is named as the one client to
    // serve.
    if (entry->client() == partner) continue;
    int digit = state;
    // Only clients above that version are sent the postponed digits: while a fault is postponed,
    // state 2 goes out to them as "8" followed by the applications, and to older ones still as
    // "2".
    if (postponed && entry->version() > kVersionWithPostponedStates) {
      if (digit == 2) digit = 8;
      if (digit == 3) digit = 9;
    }
    // The state has to fit one character; a 10 would become the character after "9" and is skipped
    // instead.
    if (digit < 0 || digit > 9) continue;
    // Compares the digit after the mapping, so a change from 2 to 8 counts as one although the
    // state itself stayed the same.
    if (only_changes && entry->last_state() == digit) continue;
    OutMessage message;
    message.kind = RPC_IS_MC;
    message.text = std::u16string(1, static_cast<char16_t>(u'0' + digit)) + applications;
    entry->Send2Client(std::move(message), true);
  }
}

void CRPCHandler::SendVersion(DWORD version) {
  if (!RPCThreadRunning()) return;
  const DWORD partner = partner_client_id_.load();
  std::lock_guard<std::mutex> hold(list_lock_);
  for (auto& entry : entries_) {
    if (entry->client() == kNoRpcLink || entry->client() == partner) continue;
    OutMessage message;
    message.kind = RPC_IS_MC_VERSION;
    message.is_text = false;
    // Lowest byte first: 0x01020304 goes out as 04 03 02 01. The message is built anew for each
    // entry because sending moves it away.
    for (int i = 0; i < 4; ++i) message.raw.push_back(static_cast<BYTE>(version >> (8 * i)));
    entry->Send2Client(std::move(message), false);
  }
}

// IRPCDriverPort over the driver.
void CDriverPort::Lock() { driver_->Lock(); }
// The port only forwards and does not test driver_, so it needs a driver that outlives it. Lock
// and Unlock have to be paired by the caller, as no guard object does it.
void CDriverPort::Unlock() { driver_->Unlock(); }
void CDriverPort::RPCInput(int partner_client_link, int partner_server_link, int count,
                           bool network) {
  driver_->RPCInput(partner_client_link, partner_server_link, count, network);
}
void CDriverPort::PartnerInput(const WCHAR* text, size_t length, int source) {
  driver_->PartnerInput(text, length, source);
}
void CDriverPort::ResetPending() { driver_->ResetPending(); }
void CDriverPort::SetPending() { driver_->SetPending(); }
void CDriverPort::CounselorUpdate(bool partner_lost) { driver_->CounselorUpdate(partner_lost); }
int CDriverPort::ExtendedState(DWORD peer_version) { return driver_->ExtendedState(peer_version); }
bool CDriverPort::FaultPostponed() { return driver_->FaultPostponed(); }
// The value MultiClientInput hands back when the gateway result has not changed; it reads it
// between Lock and Unlock.
bool CDriverPort::NetworkInput() { return driver_->NetworkConnected(); }

}  // namespace zyl::redundancy
