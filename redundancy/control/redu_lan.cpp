/*
 * Keeps a UDP link to the partner server over a second network adapter chosen by its MAC address.
 * One thread with a message queue does the work: its timer opens the socket if there is none,
 * otherwise checks the partner's silence and sends a HELLO, while socket messages carry datagrams
 * through OnDatagram to the status or partner-info handler. Other threads send through
 * send2Partner or post a reload. The state lock covers the partner data, the socket lock the
 * handle; they are not held together, and the owner's status and input calls run with neither
 * held.
 */
#include "redundancy/control/redu_lan.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/base/diagnosis_base.h"
#include "common/registry_watch.h"
#include "redundancy/rpc/diagnosis_line.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/net/ip_adapters.h"
#include "platform/net/winsock.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/telegram/partner_info.h"
#include "redundancy/control/telegram/telegram_codec.h"
#include "redundancy/control/mc_map.h"

namespace zyl::redundancy {

namespace {

constexpr const WCHAR* kLanKey = u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan";
constexpr const WCHAR* kTandrelKey = u"SOFTWARE\\Halvorn\\Redundancy\\Tandrel\\Settings";
constexpr const WCHAR* kSecurityKey = u"Software\\Halvorn\\ZYL\\Discovery\\Security";
constexpr const WCHAR* kDiscoveryKey = u"Software\\Halvorn\\ZYL\\Discovery";
constexpr const WCHAR* kDiscoveryRevisionKey =
    u"Software\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings";
constexpr size_t kMaxDatagram = 2048;

DWORD ReadDword(const WCHAR* key, const WCHAR* name, DWORD fallback) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return fallback;
  return value;
}

// The fallback also replaces a value of another type or one too long for the 260 characters. The
// cut to max counts UTF-16 units, so the UTF-8 result can have more bytes.
std::string ReadText(const WCHAR* key, const WCHAR* name, size_t max, const std::string& fallback) {
  WCHAR value[260] = {};
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return fallback;
  return zyl::platform::Utf16ToUtf8Lossy(std::u16string(value).substr(0, max));
}

void WriteText(const WCHAR* key, const WCHAR* name, const std::string& text) {
  const std::u16string value = zyl::platform::Utf8ToUtf16Lossy(text);
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

std::u16string Lower(std::u16string text) {
  for (auto& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

std::string Utf8(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

// DWORD addresses are in network byte order, as in_addr holds them; they can be masked and
// compared for equality, but not ordered or counted.
std::string AddressText(DWORD address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// 0 means no valid IPv4 text. The all-zero address gives 0 too, which is how initSocket notices an
// adapter without an address.
DWORD ParseAddress(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

// The tokens of a status datagram, split at ":" and " ".
std::vector<std::u16string> Split(const std::u16string& text) {
  // Empty fields vanish, which shifts the later ones. "UdpStatus HELLO Sender:A:x Receiver:B:y"
  // gives eight tokens, with the sender's name A at index 3 and the receiver's name B at index 6.
  std::vector<std::u16string> out;
  std::u16string token;
  for (char16_t c : text) {
    if (c == u':' || c == u' ') {
      if (!token.empty()) out.push_back(token);
      token.clear();
    } else if (c != 0) {
      token += c;
    }
  }
  if (!token.empty()) out.push_back(token);
  return out;
}

}  // namespace

// The bound port comes first. Equal ports give one entry, so a telegram is not sent twice, and a
// plan with both ports 0 gives an empty list.
std::vector<WORD> ReduLanPorts::Destinations() const {
  std::vector<WORD> out;
  if (port != 0) out.push_back(port);
  if (inbound != 0 && inbound != port) out.push_back(inbound);
  return out;
}

// Level 0 uses only the plain port, a higher level the inbound port, and compat mode adds the
// plain port to that. With port 1765 and both agent ports 8910, level 0 binds 1765 unshared; level
// 1 without compat binds 8910 shared; level 1 with compat binds 1765 unshared and keeps 8910 as a
// second destination.
ReduLanPorts PlanReduLanPorts(DWORD level, DWORD compat_mode, DWORD port, DWORD inbound_port,
                              DWORD agent_v1_port) {
  ReduLanPorts plan;
  plan.inbound = level != 0 ? static_cast<WORD>(inbound_port) : 0;
  plan.port = (level == 0 || compat_mode != 0) ? static_cast<WORD>(port) : 0;
  plan.bound = plan.port != 0 ? plan.port : plan.inbound;
  // The agent reads its ports as their low 16 bits above 65535 as the highest.
  auto agent_port = [](DWORD value) { return static_cast<WORD>(value > 0xFFFF ? 0xFFFF : value); };
  // The two sides narrow a large setting differently: for 70000 the LAN takes 70000 - 65536 = 4464
  // and the agent 65535, so the port does not count as shared.
  const bool agent_v2 = level != 0 && plan.bound == agent_port(inbound_port);
  const bool agent_v1 = (level == 0 || compat_mode != 0) && plan.bound == agent_port(agent_v1_port);
  plan.shared = plan.bound != 0 && (agent_v1 || agent_v2);
  return plan;
}

bool IsDiscoveryTelegram(const BYTE* bytes, size_t length) {
  if (bytes == nullptr || length < 7) return false;
  auto starts = [&](const char* prefix) {
    for (size_t i = 0; i < 7; ++i)
      if (std::tolower(bytes[i]) != prefix[i]) return false;
    return true;
  };
  return starts("zyl_ver") || starts("zyl_v~$");
}

// Case and the kind of separator do not matter: "00-1a-2b-3c-4d-5e" matches the bytes 00 1A 2B 3C
// 4D 5E. Without separators the setting has 12 characters instead of 17 and fails.
bool MacSettingMatches(const std::string& setting, const BYTE* address, size_t length) {
  std::string adapter;
  for (size_t i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", address[i]);
    adapter += hex;
  }
  if (setting.size() != adapter.size() || adapter.empty()) return false;
  for (size_t i = 0; i < setting.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(setting[i]);
    const char normal = std::isalnum(c) ? static_cast<char>(std::toupper(c)) : ':';
    if (normal != adapter[i]) return false;
  }
  return true;
}

CReduLan::CReduLan(IReduLanOwner* owner) : owner_(owner) { GetPartnerIP(); }

CReduLan::~CReduLan() {
  // The thread must be gone before the watch is released, and the watch before the object, because
  // its callback holds a pointer to this object.
  cleanup();
  std::lock_guard<std::mutex> hold(watch_lock_);
  watch_.reset();
}

// Some callers hold the state or the socket lock here, so the owner's Diagnosis() must not call
// back into a method that takes either: the mutexes are not recursive.
void CReduLan::Trace(DWORD level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  VTraceDiagnosisLine(owner_ ? owner_->Diagnosis() : nullptr, level, format, args);
  va_end(args);
}

// Takes the state lock itself, so it must not be called with that lock held. In dynamic mode the
// address and port stay as they are; they are used only while available_ is set.
void CReduLan::GetPartnerIP() {
  std::lock_guard<std::mutex> hold(state_lock_);
  static_partner_ = ReadDword(kTandrelKey, u"ReduLanIpMode", 0) == 1;
  if (static_partner_) {
    partner_ip_ = ReadText(kTandrelKey, u"ReduLanIpAddress", 32, "");
    partner_port_ = static_cast<WORD>(ReadDword(kTandrelKey, u"ReduLanPort", 1765));
    Trace(64, "CReduLan::GetPartnerIP - use static partner address %s port %d",
          partner_ip_.c_str(), partner_port_);
  } else {
    Trace(64, "CReduLan::GetPartnerIP - get partner address dynamic");
  }
}

// Runs on the LAN thread by way of WM_REDULAN_RELOAD. It leaves the socket closed, and the next
// timer tick opens one with the new group, ports and adapter.
void CReduLan::readConfig() {
  {
    // send2Partner reads these from the driver's threads.
    std::lock_guard<std::mutex> hold(state_lock_);
    tolerance_s_ = ReadDword(kLanKey, u"LifebeatTolerance", 6);
    multicast_ = ReadText(kLanKey, u"Multicast", 32, "234.5.6.7");
    level_ = ReadDword(kSecurityKey, u"Level", 0);
    compat_ = ReadDword(kSecurityKey, u"CompatMode", 0);
    inbound_setting_ = ReadDword(kSecurityKey, u"PortInbound", 8910);
    ports_ = PlanReduLanPorts(level_, compat_, ReadDword(kLanKey, u"Port", 1765), inbound_setting_,
                              ReadDword(kDiscoveryKey, u"MulticastPort", 8910));
  }
  GetPartnerIP();
  ttl_ = ReadDword(kLanKey, u"TTL", 3);
  buffer_size_ = ReadDword(kLanKey, u"BufSize", 1024);
  interval_ms_ = ReadDword(kLanKey, u"LifebeatIntervall", 1000);
  mac_ = ReadText(kLanKey, u"MAC", 32, "");
  CloseSocket();
  std::lock_guard<std::mutex> hold(watch_lock_);
  watch_.reset();
  // Without a MAC setting the ticks open no socket, so changes of the discovery settings need no
  // watch.
  if (mac_.empty()) return;
  watch_ = std::make_unique<zyl::CRegistryWatch>(
      HKEY_LOCAL_MACHINE, kDiscoveryRevisionKey, this, [](void* user) {
        auto* self = static_cast<CReduLan*>(user);
        // The callback only posts, so the settings are compared and the socket is rebuilt on the
        // LAN thread. An id of 0 means no thread is there to do it.
        if (self->thread_id_) PostThreadMessageW(self->thread_id_, WM_REDULAN_DISCOVERY_CHANGED, 0, 0);
      });
  if (!watch_->Start()) {
    Trace(1, "CReduLan::readConfig - Register for DiscoverySettings change notification failed!");
    watch_.reset();
  }
}

bool CReduLan::CheckForRelevantDiscoverySettingsChanges() {
  const DWORD level = ReadDword(kSecurityKey, u"Level", 0);
  const DWORD compat = ReadDword(kSecurityKey, u"CompatMode", 0);
  const DWORD inbound = ReadDword(kSecurityKey, u"PortInbound", 8910);
  bool relevant;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    // At level 0 the inbound port is not part of the plan, so a change from 8910 to 9000 is
    // ignored there; at level 1 the same change rebuilds the socket.
    relevant = level != level_ || compat != compat_ || (level != 0 && inbound != inbound_setting_);
  }
  Trace(64, "CReduLan::CheckForRelevantDiscoverySettingsChanges - Relevant changes: %s ",
        relevant ? "yes ->  reinit socket" : "no");
  return relevant;
}

// May be called again while the thread runs; it then only takes over the names and returns S_OK.
HRESULT CReduLan::init(const std::u16string& partner_name) {
  Trace(64, "CReduLan::init(%s)", Utf8(partner_name).c_str());
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &size)) computer_ = std::u16string(name, size);
  partner_name_ = partner_name.substr(0, 256);
  if (thread_.joinable()) return S_OK;
  if (!sockets_started_) {
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
      Trace(1, "CReduLan::init - WSAStartup FAILED (%d)", started);
      return HRESULT_FROM_WIN32(static_cast<DWORD>(started));
    }
    sockets_started_ = true;
  }
  std::atomic<bool> started{false};
  try {
    thread_ = std::thread([this, &started] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here on
      // The id is set before the flag, so once init returns, SettingsChanged and cleanup can post
      // to the thread. The flag lives on init's stack, and the thread must not touch it after
      // setting it.
      thread_id_ = GetCurrentThreadId();
      started = true;
      Thread();
    });
  } catch (...) {
    return E_UNEXPECTED;
  }
  while (!started) Sleep(1);
  return S_OK;
}

void CReduLan::Thread() {
  // With no window, WM_TIMER arrives in this thread's queue, so ticks, reloads and datagrams are
  // handled one after the other.
  const UINT_PTR timer = SetTimer(nullptr, 0, interval_ms_, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_QUIT) break;
    switch (msg.message) {
      case WM_REDULAN_RELOAD:
        readConfig();
        break;
      case WM_REDULAN_DISCOVERY_CHANGED: {
        // Posted instead of called: the watch is restarted first, and readConfig then replaces it.
        if (CheckForRelevantDiscoverySettingsChanges())
          PostThreadMessageW(thread_id_, WM_REDULAN_RELOAD, 0, 0);
        std::lock_guard<std::mutex> hold(watch_lock_);
        if (watch_) watch_->ReStart();
        break;
      }
      case WM_TIMER:
        OnTimerTick();
        break;
      case WM_REDULAN_SOCKET:
        if (WSAGETSELECTEVENT(msg.lParam) & FD_READ) {
          std::lock_guard<std::mutex> hold(socket_lock_);
          // A message may still be queued from a socket closed since; its handle no longer
          // matches. The lock ends with this block because on_FD_READ takes it again.
          if (!socket_open_ || msg.wParam != socket_) break;
        }
        if (WSAGETSELECTEVENT(msg.lParam) & FD_READ) on_FD_READ();
        break;
      default:
        DispatchMessageW(&msg);
        break;
    }
  }
  KillTimer(nullptr, timer);
  CloseSocket();
}

// Waits for the thread, so it must not be called on the LAN thread itself, for instance from
// inside the owner's ReduLanStatus or PartnerInput. A call without a running thread does nothing.
HRESULT CReduLan::cleanup() {
  Trace(64, "CReduLan::cleanup");
  if (!thread_.joinable()) return S_OK;
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  // The thread only waits for its queue and for sends bounded by the socket
  // (non-blocking): it ends promptly, and it uses this object throughout.
  thread_.join();
  thread_id_ = 0;
  // This has to follow the join, since the thread closes its socket on the way out and needs
  // Winsock for it.
  if (sockets_started_) WSACleanup();
  sockets_started_ = false;
  return S_OK;
}

bool CReduLan::IsActive() {
  std::lock_guard<std::mutex> hold(socket_lock_);
  return socket_open_;
}

std::string CReduLan::GetMac() { return mac_; }

void CReduLan::SettingsChanged() {
  if (thread_id_) PostThreadMessageW(thread_id_, WM_REDULAN_RELOAD, 0, 0);
}

void CReduLan::SetLocal(DWORD address, DWORD mask, const std::u16string& computer) {
  std::lock_guard<std::mutex> hold(state_lock_);
  local_address_ = address;
  local_mask_ = mask;
  local_text_ = AddressText(address);
  if (!computer.empty()) computer_ = computer;
}

bool CReduLan::partner_available() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return available_;
}

std::string CReduLan::partner_ip() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return partner_ip_;
}

ReduLanPorts CReduLan::ports() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return ports_;
}

DWORD CReduLan::discovery_dropped() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return discovery_dropped_;
}

WORD CReduLan::partner_port() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return partner_port_;
}

void CReduLan::OnTimerTick() {
  try {
    if (!mac_.empty()) {
      if (IsActive()) {
        // The silence check goes first, so a partner lost in this tick is searched for with this
        // very HELLO: unless the partner is static, the target falls back to the multicast group.
        checkPartnerAvail();
        std::string partner;
        {
          std::lock_guard<std::mutex> hold(state_lock_);
          partner = (static_partner_ || available_) ? partner_ip_ : multicast_;
        }
        const std::string hello = "UdpStatus HELLO Sender:" + Utf8(computer_) + ":" + local_text_ +
                                  " Receiver:" + Utf8(partner_name_) + ":" + partner;
        // Forced, because before the partner's first HELLO a dynamic partner is not available and
        // an unforced send would return E_FAIL.
        send2Partner(zyl::platform::Utf8ToUtf16Lossy(hello), true);
      } else {
        initSocket();
      }
    }
  } catch (...) {
    // An exception costs one tick; if it left the thread function, it would end the process.
    Trace(1, "CReduLan::onTimerTick - *** Exception occured ***");
  }
  ++ticks_;
}

// A failure leaves no open socket behind, so the next tick tries again; an adapter that gets its
// address late is picked up that way.
HRESULT CReduLan::initSocket() {
  ULONG size = 0;
  std::vector<BYTE> buffer;
  DWORD address = 0, mask = 0;
  if (GetAdaptersInfo(nullptr, &size) == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    if (GetAdaptersInfo(info, &size) == ERROR_SUCCESS) {
      for (IP_ADAPTER_INFO* a = info; a; a = a->Next) {
        if (!MacSettingMatches(mac_, a->Address, a->AddressLength)) continue;
        address = ParseAddress(a->IpAddressList.IpAddress.String);
        mask = ParseAddress(a->IpAddressList.IpMask.String);
        break;
      }
    }
  }
  if (address == 0) {
    Trace(1, "CReduLan::initSocket - MacStr(%s) has no IP!", mac_.c_str());
    return E_FAIL;
  }
  // Set before the socket can deliver anything, since OnDatagram discards every datagram while the
  // mask is 0.
  SetLocal(address, mask, u"");
  Trace(64, "CReduLan::initSocket - MacStr(%s) has IP(%s) binding on port:%d", mac_.c_str(),
        local_text_.c_str(), ports_.bound);
  if (ports_.shared)
    Trace(64, "CReduLan::initSocket - port %d shared with the discovery agent: bound to group %s, "
              "telegrams go to the group", ports_.bound, multicast_.c_str());
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    Trace(1, "CReduLan::initSocket() - WSAGetLastError(%d)", WSAGetLastError());
    return E_FAIL;
  }
  // Group datagrams reach only a socket bound to the wildcard or the group
  // address; the sources are checked against the adapter's subnet on
  // receipt. On a port shared with the agent the socket binds to the group:
  // a unicast datagram on that port is then the agent's alone.
  const int one = 1, loop = 0;
  const int ttl = static_cast<int>(ttl_), rcvbuf = static_cast<int>(buffer_size_);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(ports_.bound);
  local.sin_addr.s_addr = ports_.shared ? ParseAddress(multicast_) : INADDR_ANY;
  ip_mreq group{};
  group.imr_multiaddr.s_addr = ParseAddress(multicast_);
  group.imr_interface.s_addr = address;
  in_addr out{};
  out.s_addr = address;
  // The order matters: address reuse must be set before bind, or a port already used by the agent
  // could not be bound, and notifications are switched on last, when the socket is complete. The
  // chain stops at the first failure, so the trace below shows that call's error.
  const bool ok =
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one)) == 0 &&
      bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&group),
                 sizeof(group)) == 0 &&
      setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&out), sizeof(out)) == 0 &&
      setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop),
                 sizeof(loop)) == 0 &&
      setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof(ttl)) == 0 &&
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof(rcvbuf)) == 0 &&
      zyl::platform::AsyncSelect(s, thread_id_, WM_REDULAN_SOCKET,
                                 FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE) == 0;
  if (!ok) {
    // A half-made socket is not kept: the next tick builds it again.
    Trace(1, "CReduLan::initSocket() - WSAGetLastError(%d)", WSAGetLastError());
    closesocket(s);
    return E_FAIL;
  }
  {
    std::lock_guard<std::mutex> hold(socket_lock_);
    // Published only when complete: a sender on another thread finds either no socket or a
    // finished one.
    socket_ = s;
    socket_open_ = true;
  }
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    // Counted per socket, so the first discovery telegram after a rebuild is traced again.
    discovery_dropped_ = 0;
  }
  WriteText(kLanKey, u"IP", local_text_);
  return S_OK;
}

void CReduLan::CloseSocket() {
  std::lock_guard<std::mutex> hold(socket_lock_);
  if (!socket_open_) return;
  // Stops new notifications; messages already queued are sorted out by the handle test in Thread.
  zyl::platform::AsyncSelect(socket_, 0, 0, 0);
  shutdown(socket_, SD_RECEIVE);
  ip_mreq group{};
  group.imr_multiaddr.s_addr = ParseAddress(multicast_);
  group.imr_interface.s_addr = local_address_;
  setsockopt(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&group),
             sizeof(group));
  closesocket(socket_);
  socket_ = 0;
  socket_open_ = false;
}

void CReduLan::checkPartnerAvail() {
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (!available_) return;
    // With a tolerance of 6 s the partner is still available after 6000 ms of silence and lost at
    // 6001. The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to
    // 0x100 it is 512 ms.
    if (GetTickCount() - last_receive_ <= tolerance_s_ * 1000) return;
  Trace(1, "CReduLan::checkPartnerAvail - Partner(%s) IP(%s:%d) no longer available through "
           "secondary LAN", Utf8(partner_name_).c_str(), partner_ip_.c_str(), partner_port_);
    // Cleared before the owner is told, so that one loss gives one report.
    available_ = false;
    if (!static_partner_) {
      partner_ip_.clear();
      partner_port_ = 0;
    }
  }
  // The owner is told without the state lock: the driver may send meanwhile.
  owner_->ReduLanStatus(false);
}

// Returns the result of the last port; an earlier failure is only traced. The value 1 means that
// nothing was sent, for lack of a socket or a port. It passes SUCCEEDED, so only S_OK shows that
// the datagram was handed over.
HRESULT CReduLan::send2Partner(const std::u16string& text, bool forced) {
  std::string address;
  std::vector<WORD> ports;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (!available_ && !forced && !static_partner_) return E_FAIL;
    const bool known = static_partner_ || available_;
    // On a shared port the partner's socket takes group datagrams only.
    address = known && !partner_ip_.empty() && !ports_.shared ? partner_ip_ : multicast_;
    // A known port is used even when the address is replaced by the group. While the partner is
    // unknown the telegram goes to each planned port, for instance 1765 and 8910, because it may
    // listen on either.
    if (known && partner_port_ != 0 && !partner_ip_.empty())
      ports.push_back(partner_port_);
    else
      ports = ports_.Destinations();
  }
  std::vector<BYTE> bytes;
  const HRESULT encoded = EncodeForPeer(
      text.c_str(), &bytes, owner_->PartnerVersion() > kVersionWithUnicodeTelegrams);
  if (FAILED(encoded)) {
    Trace(1, "CReduLan::send2Partner - telegram encoding erorr:0x%X", static_cast<unsigned>(encoded));
    return encoded;
  }
  HRESULT result = 1;
  for (WORD port : ports) result = sendToIP(bytes, address, port);
  return result;
}

HRESULT CReduLan::sendToIP(const std::vector<BYTE>& bytes, const std::string& address, WORD port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = ParseAddress(address);
  std::lock_guard<std::mutex> hold(socket_lock_);
  if (!socket_open_) return 1;
  const int sent = sendto(socket_, reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                          sizeof(to));
  if (sent == static_cast<int>(bytes.size())) return S_OK;
  const HRESULT hr = HRESULT_FROM_WIN32(WSAGetLastError());
  Trace(1, "CReduLan::sendToIP(%s:%d) - sendto bytes(%ld) FAILED!, hr(0x%x) ", address.c_str(), port,
        static_cast<long>(bytes.size()), static_cast<unsigned>(hr));
  return hr;
}

void CReduLan::on_FD_READ() {
  BYTE buffer[kMaxDatagram];
  sockaddr_in from{};
  int from_length = sizeof(from);
  int received;
  {
    std::lock_guard<std::mutex> hold(socket_lock_);
    if (!socket_open_) return;
    // The socket is non-blocking, so the lock delays senders only briefly. It is released before
    // the datagram is handled, because the owner may send in response.
    received = recvfrom(socket_, reinterpret_cast<char*>(buffer), sizeof(buffer), 0,
                        reinterpret_cast<sockaddr*>(&from), &from_length);
  }
  if (received < 0) {
    const int error = WSAGetLastError();
    Trace(1, "CReduLan::on_FD_READ - recvfrom() FAILED!, WSAGetLastError(%d)", error);
    // A network error on the socket (its adapter went down and the socket
    // reports no more datagrams): the next tick builds it again, once the
    // adapter has its address back.
    if (error != WSAEWOULDBLOCK && error != WSAEMSGSIZE) CloseSocket();
    return;
  }
  if (received == 0) return;
  OnDatagram(buffer, static_cast<size_t>(received), from.sin_addr.s_addr, ntohs(from.sin_port));
}

// Discovery telegrams are recognised before the subnet test, so those from agents in other subnets
// do not add a trace line each. What passes both tests is decoded and goes to one of the two
// handlers.
void CReduLan::OnDatagram(const BYTE* bytes, size_t length, DWORD source, WORD source_port) {
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (source == local_address_) return;
    // The agents' telegrams on a shared port: theirs, not the LAN's.
    if (IsDiscoveryTelegram(bytes, length)) {
      if (discovery_dropped_++ == 0)
        Trace(64, "CReduLan::on_FD_READ - discovery telegram from %s on the shared port -> "
                  "dropped (and all that follow)", AddressText(source).c_str());
      return;
    }
    // With a 24-bit mask the source must share the first three address bytes with the local
    // adapter. A mask of 0 would let every source through, so it rejects all of them.
    if (local_mask_ == 0 || (source & local_mask_) != (local_address_ & local_mask_)) {
      Trace(1, "CReduLan::on_FD_READ - datagram from %s outside the redundancy LAN (%s) -> "
               "discarded", AddressText(source).c_str(), local_text_.c_str());
      return;
    }
  }
  std::u16string text;
  const HRESULT hr = DecodeTelegram(bytes, length, &text);
  // A telegram without a header is accepted as well; the handlers then judge it by its text.
  if (hr != S_OK && hr != kTelegramNoHeader) {
    Trace(1, "CReduLan::on_FD_READ - undecodable datagram from %s (hr 0x%x) -> discarded",
          AddressText(source).c_str(), static_cast<unsigned>(hr));
    return;
  }
  // Cuts the text at its first null character, so a terminator or padding from the wire does not
  // count in the comparisons and lengths that follow.
  text = std::u16string(text.c_str());
  if (Lower(text.substr(0, 9)) == u"udpstatus")
    onReceiveUdpStatus(text, source, source_port);
  else
    onReceivePartnerInfo(text);
}

void CReduLan::onReceiveUdpStatus(const std::u16string& text, DWORD source, WORD source_port) {
  const auto tokens = Split(text);
  const std::u16string tag = tokens.size() > 1 ? Lower(tokens[1]) : u"";
  if (tag != u"hello" && tag != u"goodbye") {
    Trace(1, "CReduLan::onReceiveUdpStatus() - Unknown Tag(%s) in %s", Utf8(tag).c_str(),
          Utf8(text).c_str());
    return;
  }
  // Seven tokens are needed to reach the receiver's name at index 6. Both names must fit, so
  // another pair in the same multicast group is ignored.
  if (tokens.size() < 7 || Lower(tokens[6]) != Lower(computer_) ||
      Lower(tokens[3]) != Lower(partner_name_)) {
    Trace(64, "CReduLan::onReceiveUdpStatus() - not for this pair: %s", Utf8(text).c_str());
    return;
  }
  const std::string sender_ip = AddressText(source);
  // Asked before the lock is taken, so that the owner may call back into this object.
  const bool lan_input = owner_->ReduLanInput();
  int report = -1;  // the status for the owner, told after the lock
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (tag == u"hello") {
      // A live or fixed partner keeps its address.
      const bool fixed = static_partner_ || (available_ && !partner_ip_.empty());
      // A second address cannot displace a partner that is available. A dynamic partner with a new
      // address is accepted after its GOODBYE or once the tolerance has run out; a static one has
      // to match the setting.
      if (fixed && sender_ip != partner_ip_) {
        Trace(1, "CReduLan::onReceiveUdpStatus() - HELLO of Partner(%s) from %s:%d, partner is at "
                 "%s:%d -> discarded", Utf8(partner_name_).c_str(), sender_ip.c_str(), source_port,
              partner_ip_.c_str(), partner_port_);
        return;
      }
      last_receive_ = GetTickCount();
      if (!static_partner_) {
        partner_ip_ = sender_ip;
        partner_port_ = source_port;
      }
      available_ = true;
      // The availability is reported on every accepted HELLO for as long as ReduLanInput() returns
      // false, not just on the first.
      if (!lan_input) {
        Trace(64, "CReduLan::onReceiveUdpStatus() - Partner(%s) IP(%s) is now available",
              Utf8(partner_name_).c_str(), partner_ip_.c_str());
        WriteText(kLanKey, u"PartnerIP", partner_ip_);
        report = 1;
      }
    } else {
      last_receive_ = GetTickCount();
      if (available_) {
        Trace(64, "CReduLan::onReceiveUdpStatus() - Partner(%s) IP(%s) run down (regular)",
              Utf8(partner_name_).c_str(), partner_ip_.c_str());
        report = 0;
      }
      if (!static_partner_) {
        partner_ip_.clear();
        partner_port_ = 0;
      }
      available_ = false;
    }
  }
  if (report >= 0) owner_->ReduLanStatus(report == 1);
}

// These telegrams renew last_receive_ but never set available_: only a HELLO makes the partner
// available.
void CReduLan::onReceivePartnerInfo(const std::u16string& text) {
  CPartnerInfo info(text.c_str(), text.size());
  if (info.Sequence() < 0) {
    Trace(1, "CReduLan::onReceivePartnerInfo() - CheckDatagram : datagram cnt missing -> discarded !");
    return;
  }
  if (info.Sender().empty() || info.Sender() != Lower(partner_name_)) {
    Trace(1, "CReduLan::onReceivePartnerInfo() - CheckDatagram : unknown sender '%s' -> discarded !",
          Utf8(info.Sender()).c_str());
    return;
  }
  switch (info.Type()) {
    case RQ_TYPE_VALUE:
    case RQ_TYPE_STATE:
    case RQ_TYPE_AS:
    case RQ_TYPE_FAILOVER:
    case RQ_TYPE_WMI:
    case RQ_TYPE_VERSION: {
      {
        std::lock_guard<std::mutex> hold(state_lock_);
        last_receive_ = GetTickCount();
      }
      // Called without the state lock, since the owner may answer through send2Partner, which
      // takes it. The text belongs to the caller and is valid only during the call.
      owner_->PartnerInput(text.c_str(), text.size());
      return;
    }
    // A ping carries nothing for the owner; it only keeps checkPartnerAvail from reporting a loss.
    case RQ_TYPE_PING: {
      std::lock_guard<std::mutex> hold(state_lock_);
      last_receive_ = GetTickCount();
      return;
    }
    // Has the effect of a GOODBYE: a dynamic partner's address is forgotten, and the owner is told
    // only if the partner was available.
    case RQ_TYPE_QUIT: {
      bool was_available;
      {
        std::lock_guard<std::mutex> hold(state_lock_);
        last_receive_ = GetTickCount();
        was_available = available_;
        if (available_)
          Trace(64, "CReduLan::onReceivePartnerInfo - RQ_TYPE_QUIT Partner(%s) IP(%s) run down "
                    "(regular)", Utf8(partner_name_).c_str(), partner_ip_.c_str());
        if (!static_partner_) {
          partner_ip_.clear();
          partner_port_ = 0;
        }
        available_ = false;
      }
      if (was_available) owner_->ReduLanStatus(false);
      return;
    }
    default:
      Trace(1, "CReduLan::onReceivePartnerInfo() - CheckDatagram : unknown type '%s' -> discarded !",
            PartnerTelegramTypeName(info.Type()));
      return;
  }
}

}  // namespace zyl::redundancy
