// The driver's actions on entering fault, the redundancy alarms and the
// cable alarms of the serial cable and the redundancy LAN.
#include <atomic>
#include <cstdio>

#include "platform/registry/registry_api.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/tandrel_settings.h"

namespace zyl::redundancy {
namespace {

constexpr DWORD kMsgSerialUnplugged = 1012245;
constexpr DWORD kMsgSerialPlugged = 1012246;
constexpr DWORD kMsgRedundancyFailure = 1012247;
constexpr DWORD kMsgRedundancyRecovered = 1012248;
constexpr DWORD kMsgLanUnplugged = 1012349;
constexpr DWORD kMsgLanPlugged = 1012350;
constexpr DWORD kMsgIsolationNotEnabled = 1012354;
constexpr DWORD kMsgIsolationDisabled = 1012355;
constexpr DWORD kMsgServerIsolated = 1012356;
constexpr DWORD kMsgRebootNotEnabled = 1012357;
constexpr DWORD kMsgRebootDisabled = 1012358;

// The report flags of the link callbacks: process-wide, set from the serial
// listen thread, the serial ping timer and the redundancy LAN thread.
struct CableReports {
  // Set until the first status has been judged, and again after ResetCableReports.
  std::atomic<bool> first{true};
  std::atomic<bool> unplugged_reported{false};

  // Whether to announce: +1 plugged, -1 unplugged, 0 nothing.
  int Next(bool status) {
    // The first status is always announced, because the flag is preset to its opposite case. A
    // first true sets unplugged_reported, which the last test clears and answers with 1; a first
    // false clears it and gives -1. After that only changes are announced: true, true, false,
    // false gives 1, 0, -1, 0.
    if (first.exchange(false)) unplugged_reported = status;
    // The exchange tests and sets in one step, so of two threads that report the same loss at once
    // only one gets -1.
    if (!status && !unplugged_reported.exchange(true)) return -1;
    if (status && unplugged_reported.exchange(false)) return 1;
    return 0;
  }
};

CableReports g_serial_reports;
CableReports g_lan_reports;

std::u16string FromAscii(const char* text) {
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// For the printf-style traces. Each UTF-16 unit outside ASCII becomes one question mark, so a
// surrogate pair gives two.
std::string ToAscii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Returns an empty string when the key or value cannot be read or is not a REG_SZ, so the LAN
// alarm is still raised, with an empty text in place of the address.
std::u16string RedundancyLanMac() {
  WCHAR mac[1024] = {};
  // One WCHAR is held back: of the 2048 bytes the query may fill 2046, and the zeroed last element
  // ends the string even when the stored value has no terminator.
  DWORD bytes = sizeof(mac) - sizeof(WCHAR);
  const std::u16string path = std::u16string(kTandrelSettingsKey) + u"\\RedundantLAN";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return {};
  }
  DWORD type = 0;
  const bool read = RegQueryValueExW(key, u"MAC", nullptr, &type, reinterpret_cast<BYTE*>(mac),
                                     &bytes) == ERROR_SUCCESS &&
                    type == REG_SZ;
  RegCloseKey(key);
  return read ? std::u16string(mac) : std::u16string();
}

}  // namespace

void CRedundancyDriver::ResetCableReports() {
  // The records are process-wide rather than part of the driver, so they outlive a driver object.
  // After this reset the next status of each cable is announced again, whatever it is.
  for (CableReports* reports : {&g_serial_reports, &g_lan_reports}) {
    reports->first = true;
    reports->unplugged_reported = false;
  }
}

void CRedundancyDriver::RunFaultActions() {
  // Both settings count as on only when they are exactly 1; a missing value or any other number
  // leaves the action off. Isolation and reboot are decided independently, so a vetoed isolation
  // does not prevent the restart.
  const bool isolation = ReadSettingDword(u"EnableServerIsolationOnFault", 0) == 1;
  const bool reboot = ReadSettingDword(u"EnableAutoRebootOnFault", 0) == 1;
  const std::u16string name = host_->ComputerName();
  const char* prefix = "CRedundancyDriver::StateTransition - ";
  if (!isolation) {
    const char* text = "State changed to FAULT but server isolation is not enabled";
    host_->LogEvent(LogType::kWarning, FromAscii(text));
    TraceF("%s%s", prefix, text);
    host_->CreateAlarm(kAlarmCome, kMsgIsolationNotEnabled, {name});
  } else {
    const std::vector<IsolationVeto> vetoes = host_->IsolationVetoes();
    // Every veto gets its own log entry and alarm, so the operator sees each product that blocks
    // the isolation. A single veto is enough to leave the links open.
    for (const IsolationVeto& veto : vetoes) {
      const std::u16string text = u"State changed to FAULT but server isolation is disabled by " +
                                  veto.product + u", reason: " + veto.reason;
      host_->LogEvent(LogType::kWarning, text);
      TraceF("%s%s", prefix, ToAscii(text).c_str());
      host_->CreateAlarm(kAlarmCome, kMsgIsolationDisabled, {veto.product, veto.reason});
    }
    if (vetoes.empty()) {
      const char* text = "State changed to FAULT => server is isolated";
      host_->LogEvent(LogType::kError, FromAscii(text));
      TraceF("%s%s", prefix, text);
      host_->CreateAlarm(kAlarmCome, kMsgServerIsolated, {name});
      host_->SignalIsolation();
      // Each link is shut first and its input then set to false, so the driver itself also counts
      // the path as down. A LAN link that is missing or not active is left alone.
      if (IPartnerSerialLink* serial = host_->SerialLink()) serial->Close();
      SerInput(false);
      IPartnerLanLink* lan = host_->LanLink();
      if (lan != nullptr && lan->Active()) {
        lan->CleanUp();
        ReduLanInput(false);
      }
    }
  }
  if (!reboot) {
    const char* text = "State changed to FAULT but automatic reboot is not enabled";
    host_->LogEvent(LogType::kWarning, FromAscii(text));
    TraceF("%s%s", prefix, text);
    host_->CreateAlarm(kAlarmCome, kMsgRebootNotEnabled, {name});
  } else if (host_->TerminalBusDownWithDhcp()) {
    const char* text =
        "State changed to FAULT but automatic reboot is disabled because network adapter is "
        "disconnected and DHCP enabled";
    host_->LogEvent(LogType::kWarning, FromAscii(text));
    TraceF("%s%s", prefix, text);
    host_->CreateAlarm(kAlarmCome, kMsgRebootDisabled, {name});
  } else {
    host_->RestartComputer();
  }
}

void CRedundancyDriver::OnRedundancyOk() {
  const bool master = MyState() == RCEI_MASTER;
  const std::u16string partner = PartnerName();
  const std::u16string local = host_->ComputerName();
  // The state and the names are read before alarm_lock_ is taken. The lock keeps the test of
  // m_eAlarmState and its update together, so that two threads cannot both raise the alarm.
  std::lock_guard<std::mutex> hold(alarm_lock_);
  // 2 means that the recovery was the last alarm raised and 1 that the failure was. Repeated
  // calls, such as one for each state telegram, therefore raise nothing new.
  if (m_eAlarmState == 2) return;
  TraceF("RedDrv::OnRedundancyOk - create COME AlarmRedundancyRecovered, my state: %s",
         master ? "MASTER" : "NOT MASTER");
  // The order of the texts is the master's name, the other server's name and this server's name.
  // With local A and partner B, a master A gives A, B, A and otherwise the texts are B, A, A.
  const std::vector<std::u16string> texts = {master ? local : partner, master ? partner : local,
                                             local};
  // The opposite alarm goes before the new one comes, so the two never stand together.
  host_->CreateAlarm(kAlarmGo, kMsgRedundancyFailure, texts);
  host_->CreateAlarm(kAlarmCome, kMsgRedundancyRecovered, texts);
  m_eAlarmState = 2;
}

void CRedundancyDriver::OnRedundancyFault() {
  const int state = MyState();
  const bool master = state == RCEI_MASTER;
  const std::u16string partner = PartnerName();
  const std::u16string local = host_->ComputerName();
  std::lock_guard<std::mutex> hold(alarm_lock_);
  // While the runtime is not bound the call returns without setting m_eAlarmState, so a later call
  // can still raise the failure.
  if (m_eAlarmState == 1 || !host_->RuntimeBound()) return;
  TraceF("RedDrv::OnRedundancyFault - create COME AlarmRedundancyFailure, my state %s (%s)",
         StateText(state), IsValidState(state) ? "VALID" : "INVALID");
  const std::vector<std::u16string> texts = {master ? local : partner, master ? partner : local,
                                             local};
  host_->CreateAlarm(kAlarmGo, kMsgRedundancyRecovered, texts);
  host_->CreateAlarm(kAlarmCome, kMsgRedundancyFailure, texts);
  m_eAlarmState = 1;
}

void CRedundancyDriver::ReportLinkStatus() {
  // A standalone server has no partner cables to report, and without a running runtime SerialCB
  // and ReduLanStatus would raise no alarm or have no use for one.
  if (m_eDefaultState == RCEI_STANDALONE || !OstlinRunning()) return;
  // A CommPort of 0 means that no serial cable is used; a missing setting counts as 1. The current
  // link state is passed through the normal callback, so the alarm follows the same
  // once-per-change rule.
  if (ReadSettingDword(u"CommPort", 1) != 0) SerialCB(IsLinkUp(LINK_SERIAL), nullptr, this);
  if (RedundancyLanConfigured()) ReduLanStatus(IsLinkUp(LINK_REDU_LAN), this);
}

void CRedundancyDriver::SerialCB(bool status, const DWORD* comm_flags, CRedundancyDriver* driver) {
  if (driver == nullptr) return;  // nothing to report to
  // The driver gets the status before the runtime check below, so its link state follows the cable
  // even while no alarm can be raised.
  driver->SerInput(status);
  if (comm_flags != nullptr) {
    driver->TraceF("RedDrv::SerialCB - comm flags 0X%X", *comm_flags);
  } else {
    driver->TraceF("RedDrv::SerialCB - bStatus %d", status);
  }
  // Returning before Next is called matters: Next would use up the first report and record a
  // change that was never announced.
  if (!driver->OstlinRunning()) return;
  const std::vector<std::u16string> texts = {driver->host_->ComputerName(), u"SerialCB"};
  switch (g_serial_reports.Next(status)) {
    case -1:
      driver->host_->CreateAlarm(kAlarmCome, kMsgSerialUnplugged, texts);
      driver->TraceF("RedDrv::SerialCB - cable unplugged");
      break;
    case 1:
      // Plugging in ends the unplugged alarm and raises one of its own; unplugging raises its
      // alarm without ending the plugged one.
      driver->host_->CreateAlarm(kAlarmGo, kMsgSerialUnplugged, texts);
      driver->host_->CreateAlarm(kAlarmCome, kMsgSerialPlugged, texts);
      driver->TraceF("RedDrv::SerialCB - cable plugged");
      break;
    default:
      break;
  }
}

void CRedundancyDriver::ReduLanStatus(bool status, CRedundancyDriver* driver) {
  if (driver == nullptr) return;
  driver->ReduLanInput(status);
  driver->TraceF("ReduLanCB : bStatus %d", status);
  // The address is read from the registry on each call, so a changed adapter shows up in the next
  // alarm without a restart.
  const std::u16string mac = RedundancyLanMac();
  const std::vector<std::u16string> texts = {driver->host_->ComputerName(), mac};
  const std::string mac_text = ToAscii(mac);
  switch (g_lan_reports.Next(status)) {
    case -1: {
      const HRESULT hr = driver->host_->CreateAlarm(kAlarmCome, kMsgLanUnplugged, texts);
      driver->TraceF(
          "RedDrv::ReduLanStatus - ReduLan (MAC %s) line status(%d) (unplugged), LTM hrAlarm(0x%x)",
          mac_text.c_str(), status, static_cast<unsigned>(hr));
      break;
    }
    case 1: {
      driver->host_->CreateAlarm(kAlarmGo, kMsgLanUnplugged, texts);
      const HRESULT hr = driver->host_->CreateAlarm(kAlarmCome, kMsgLanPlugged, texts);
      driver->TraceF(
          "RedDrv::ReduLanStatus - ReduLan (MAC %s) line status(%d) (plugged), LTM hrAlarm(0x%x)",
          mac_text.c_str(), status, static_cast<unsigned>(hr));
      break;
    }
    default:
      break;
  }
}

}  // namespace zyl::redundancy
