// CReduLan: the redundancy LAN, a second network between the two servers of
// a pair, reached through the adapter named by its MAC address ("MAC"
// setting). One UDP socket on that adapter announces this server every
// life-beat interval ("UdpStatus HELLO ..."), learns the partner's address
// from its announcements, declares the partner lost after
// "LifebeatTolerance" seconds of silence, and carries partner telegrams
// both ways.
//
// The LAN is not authenticated, so a datagram counts only when it comes
// from the redundancy adapter's own subnet; a HELLO never moves a partner
// that is alive (or fixed by "ReduLanIpMode" 1) to another address.
//
// Ownership: the module owns the one instance. Threads: the LAN thread owns
// the socket (opened on its timer, read through asynchronous selection into
// its own queue); send2Partner comes from the driver's threads. The socket
// lock is held while a datagram is sent and while the socket is replaced;
// the state lock guards the partner's address and availability.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "redundancy/control/driver_host.h"

namespace zyl {
class CRegistryWatch;
}

class CDiagnosisBase;

namespace zyl::redundancy {

// What the redundancy LAN reports to and asks of the module and the driver.
class IReduLanOwner {
 public:
  virtual CDiagnosisBase* Diagnosis() = 0;
  virtual void ReduLanStatus(bool available) = 0;
  // The driver's redundancy LAN input.
  virtual bool ReduLanInput() = 0;
  // A partner telegram for the driver (ignored while there is none).
  virtual void PartnerInput(const WCHAR* text, size_t length) = 0;
  virtual DWORD PartnerVersion() = 0;

 protected:
  ~IReduLanOwner() = default;
};

// Ports from the discovery security settings: the port is used when the
// level is 0 or the compatibility mode is set, the inbound port when the
// level is not 0; the socket binds to the port, else to the inbound port.
//
// The bound port is shared when the discovery agent of this computer
// receives on it too (its V2 port "PortInbound" while the level is not 0,
// its V1 port "MulticastPort" while the level is 0 or the compatibility
// mode is set). Both then bind with address reuse; as a unicast datagram
// reaches only one of the sockets on a port, the LAN's socket then binds to
// the group address (it takes group datagrams only, and no unicast meant
// for the agent) and sends every telegram to the group.
struct ReduLanPorts {
  WORD port = 0;
  WORD inbound = 0;
  WORD bound = 0;
  bool shared = false;
  // Where a datagram goes while the partner's port is unknown.
  std::vector<WORD> Destinations() const;
};
ReduLanPorts PlanReduLanPorts(DWORD level, DWORD compat_mode, DWORD port, DWORD inbound_port,
                              DWORD agent_v1_port = 8910);

// Whether a datagram is a discovery agent's telegram (its V1 or V2 header):
// on a shared port the LAN drops those without a trace.
bool IsDiscoveryTelegram(const BYTE* bytes, size_t length);

// Whether a "MAC" setting names an adapter address: same length, equal after
// upper-casing and turning every character but letters and digits into ":".
bool MacSettingMatches(const std::string& setting, const BYTE* address, size_t length);

constexpr UINT WM_REDULAN_RELOAD = 0x1E44;
constexpr UINT WM_REDULAN_DISCOVERY_CHANGED = 0x1E45;
constexpr UINT WM_REDULAN_SOCKET = 0x1A60;

class CReduLan final : public IPartnerLanLink {
 public:
  explicit CReduLan(IReduLanOwner* owner);
  ~CReduLan();
  CReduLan(const CReduLan&) = delete;
  CReduLan& operator=(const CReduLan&) = delete;

  void readConfig();
  HRESULT init(const std::u16string& partner_name);
  HRESULT cleanup();
  bool IsActive();
  HRESULT send2Partner(const std::u16string& text, bool forced);
  std::string GetMac();
  void SettingsChanged();
  // Re-reads "Level", "CompatMode" and "PortInbound": true when the level or
  // the mode changed, or the level is not 0 and the inbound port changed.
  bool CheckForRelevantDiscoverySettingsChanges();

  bool Active() override { return IsActive(); }
  bool Send(const std::u16string& telegram) override {
    return SUCCEEDED(send2Partner(telegram, false));
  }
  void CleanUp() override { cleanup(); }

  // One received datagram (source address in network byte order).
  void OnDatagram(const BYTE* bytes, size_t length, DWORD source, WORD source_port);
  void OnTimerTick();

  bool partner_available();
  std::string partner_ip();
  WORD partner_port();
  ReduLanPorts ports();
  // Discovery telegrams dropped since the socket opened.
  DWORD discovery_dropped();
  // The adapter's address and mask and this computer's name as the socket
  // start finds them (network byte order); tests set them without a socket.
  void SetLocal(DWORD address, DWORD mask, const std::u16string& computer);

 private:
  void Trace(DWORD level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void GetPartnerIP();
  HRESULT initSocket();
  void CloseSocket();
  void checkPartnerAvail();
  HRESULT sendToIP(const std::vector<BYTE>& bytes, const std::string& address, WORD port);
  void on_FD_READ();
  void onReceiveUdpStatus(const std::u16string& text, DWORD source, WORD source_port);
  void onReceivePartnerInfo(const std::u16string& text);
  void Thread();

  IReduLanOwner* const owner_;
  std::u16string computer_;
  std::u16string partner_name_;
  std::string mac_;
  std::string multicast_ = "234.5.6.7";
  bool static_partner_ = false;
  DWORD tolerance_s_ = 6;
  DWORD interval_ms_ = 1000;
  DWORD ttl_ = 3;
  DWORD buffer_size_ = 1024;
  ReduLanPorts ports_;
  DWORD level_ = 0, compat_ = 0, inbound_setting_ = 8910;

  std::mutex state_lock_;
  std::string partner_ip_;
  WORD partner_port_ = 0;
  bool available_ = true;
  DWORD last_receive_ = 0;
  DWORD discovery_dropped_ = 0;
  DWORD local_address_ = 0;
  DWORD local_mask_ = 0;
  std::string local_text_;

  std::mutex socket_lock_;
  UINT_PTR socket_ = 0;
  bool socket_open_ = false;

  // Guards the watch of the discovery settings.
  std::mutex watch_lock_;
  std::unique_ptr<zyl::CRegistryWatch> watch_;

  std::thread thread_;
  // The socket library, started by init for the LAN's thread and ended by
  // cleanup: the program itself need not have started it.
  bool sockets_started_ = false;
  std::atomic<DWORD> thread_id_{0};
  DWORD ticks_ = 0;
};

}  // namespace zyl::redundancy
