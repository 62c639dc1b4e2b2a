#include "monitor/vigrem/zyl_monitor.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/brevant_sec_attributes.h"
#include "monitor/vigrem/adapter_utils.h"
#include "monitor/vigrem/monitor_trace.h"
#include "monitor/vigrem/re_enable_network.h"
#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/apartment/com_apartment.h"
#include "platform/kernel/message_queue.h"
#include "platform/registry/registry_api.h"
#include "platform/pipe/named_pipe.h"
#include "platform/service/crash_handler.h"
#include "platform/service/service_control.h"

namespace vigrem {
namespace {

std::string ProgramDirectory() {
  std::string path = zyl::platform::ExecutablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool SetupCrashDump() {
  std::string dir = ProgramDirectory();
  if (dir.empty()) return false;
  zyl::platform::CrashHandlerOptions options;
  options.folder = dir + "/Diagnosis/dump";
  options.keep = 3;
  options.base_name = "Vigrem";
  options.extension = ".dmp";
  options.folder_mode = 0700;
  options.private_reports = true;
  return zyl::platform::InstallCrashHandler("Vigrem", options);
}

}  // namespace

CZylMonitor::CZylMonitor() { ElsmereConnect(u"ZylMonitorX"); }

CZylMonitor::~CZylMonitor() {
  // The notifier's hooks announce through this object: end them first.
  CAdapterNotifier::stop();
  ElsmereDisconnect();
}

void CZylMonitor::writeTrace(const WCHAR* line) { TraceText(kTypeInfo, kLevelService, line); }

DWORD CZylMonitor::runService() {
  Trace(kTypeInfo, kLevelService, u"CZylMonitor::runService() -->");
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  // A start held up so that a debugger can be attached.
  DWORD hold_ms = 0, size = sizeof(hold_ms);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Services\\ZylMonitor", u"DebugBreak",
                   RRF_RT_REG_DWORD, nullptr, &hold_ms, &size) == ERROR_SUCCESS &&
      hold_ms != 0)
    Sleep(hold_ms);
  const bool dumps = SetupCrashDump();
  MonitorEventLog();  // registers the event-log source once
  ReEnableNetwork();
  HANDLE running = nullptr;
  {
    zyl::CBrevantSecAttributes attributes;
    running = CreateEventW(attributes, FALSE, FALSE, kRunningEventName);
  }
  HRESULT hr_init = E_FAIL;
  DWORD ticks = 0;
  UINT_PTR timer = SetTimer(nullptr, 0, kTimerMs, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) {
      ++ticks;
      if (FAILED(hr_init))
        hr_init = initService();
      else if (ticks % 5 == 0 && ticks < 241)
        recheckInvalidIPs();
    }
    DispatchMessageW(&msg);
  }
  if (running != nullptr) CloseHandle(running);
  if (timer != 0) KillTimer(nullptr, timer);
  stopChecking();
  cleanUp();
  stopPinging();
  CPipeServer::stop();
  if (dumps) zyl::platform::RemoveCrashHandler();
  if (com) CoUninitialize();
  Trace(kTypeInfo, kLevelService, u"CZylMonitor::runService() <--");
  return 0;
}

HRESULT CZylMonitor::initService() {
  HRESULT hr = S_OK;
  if (!m_adaptersStarted) {
    hr = CAdapterStatus::init();
    m_adaptersStarted = SUCCEEDED(hr);
  }
  if (SUCCEEDED(hr) && !isChecking()) hr = startChecking();
  if (SUCCEEDED(hr) && !isStarted()) {
    hr = CPipeServer::start(kMonitorPipeName, kDuplex, kPipeInstances, kPipeBufferSize);
    if (FAILED(hr)) Trace(kTypeInfo, kLevelPipe, u"Can't start listening Pipe(%s)", kMonitorPipeName);
  }
  Trace(kTypeInfo, kLevelService, u"CZylMonitor::initService() hr(0x%x)<--", static_cast<unsigned>(hr));
  return hr;
}

HRESULT CZylMonitor::onReceiveData(HANDLE pipe, const void* pvData, DWORD cbBytes) {
  PipePeer peer;
  pid_t pid = 0;
  uid_t uid = 0;
  if (zyl::platform::GetPipePeerCredentials(pipe, &pid, &uid)) {
    peer.pid = static_cast<DWORD>(pid);
    peer.uid = uid;
  }
  uint8_t reply[kMaxReplySize];
  HRESULT hr = S_OK;
  DWORD length = DispatchMonitorTelegram(*this, pvData, cbBytes, peer, reply, &hr);
  sendToClient(pipe, reply, length);
  return hr;
}

void CZylMonitor::onAppStateChanged(const CApplication& record) {
  sendToAll(&record, sizeof(record));
}

HRESULT CZylMonitor::registerApp(const CApplication& record, const PipePeer& peer) {
  return CAppChecker::registerApp(record, peer);
}
HRESULT CZylMonitor::unregisterApp(const WCHAR* name, const PipePeer& peer) {
  return CAppChecker::unregisterApp(name, peer);
}
HRESULT CZylMonitor::setAppStatus(const WCHAR* name, DWORD status, const PipePeer& peer) {
  return CAppChecker::setAppStatus(name, status, peer);
}
HRESULT CZylMonitor::getAppStatus(const WCHAR* name) { return CAppChecker::getAppStatus(name); }

void CZylMonitor::onStateChanged(const CPingHost& record) { sendToAll(&record, sizeof(record)); }

HRESULT CZylMonitor::startLifeBeat(uint8_t* host, bool life_beat, const PipePeer& peer) {
  CPingHost record;
  std::memcpy(&record, host, sizeof(record));
  return CHostPinger::startLifeBeat(record, life_beat, peer);
}
HRESULT CZylMonitor::stopLifeBeat(uint8_t* host, const PipePeer& peer) {
  CPingHost record;
  std::memcpy(&record, host, sizeof(record));
  return CHostPinger::stopLifeBeat(record, peer);
}

void CZylMonitor::fireAdapterInfo(CAdapter* record) {
  Trace(kTypeInfo, kLevelPipe, u"CZylMonitor::fireAdapterInfo %ls(%ls) IP(%ls) ConnectState(%d->%d) Connected(%d) Disconnected(%d)",
        MonitorCodeName(record->m_dwOpcode), record->m_wszMac, record->m_wszIP, record->m_nPrevConnectState,
        record->m_nConnectState, record->m_nConnected, record->m_nDisconnected);
  sendToAll(record, sizeof(CAdapter));
}

void CZylMonitor::fireIPChange(CAdapter* record) {
  CAdapter copy = *record;
  copy.m_dwOpcode = NOTIF_IP_CHANGE;
  Trace(kTypeInfo, kLevelPipe, u"CZylMonitor::fireIPChange %ls(%ls) IP(%ls -> %ls)", MonitorCodeName(copy.m_dwOpcode),
        copy.m_wszMac, copy.m_wszPrevIP, copy.m_wszIP);
  sendToAll(&copy, sizeof(copy));
}

// The adapter requests work on the received telegram (kAdapterSize bytes).
HRESULT CZylMonitor::getMacStatus(uint8_t* adapter) {
  CAdapter record;
  std::memcpy(static_cast<void*>(&record), adapter, sizeof(record));
  record.m_wszMac[63] = 0;
  const std::u16string mac = record.m_wszMac;
  const HRESULT hr = CAdapterStatus::getMacStatus(mac.c_str(), &record);
  std::memcpy(adapter, &record, sizeof(record));
  return hr;
}

HRESULT CZylMonitor::getAdapterCount() { return CAdapterStatus::getAdapterCount(); }

HRESULT CZylMonitor::getNthAdapter(uint8_t* adapter) {
  CAdapter record;
  std::memcpy(static_cast<void*>(&record), adapter, sizeof(record));
  const HRESULT hr = CAdapterStatus::getNthAdapter(record.m_nPosition, &record);
  if (SUCCEEDED(hr)) std::memcpy(adapter, &record, sizeof(record));
  return hr;
}

HRESULT CZylMonitor::updateShmAdapterList() { return CAdapterStatus::updateShmAdapterList(); }

void CZylMonitor::cmdRemoveService() {
  stopDependentServices();
  CNTBasicService::cmdRemoveService();
}

void CZylMonitor::stopDependentServices() {
  constexpr DWORD kBudgetMs = 10000;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return;
  SC_HANDLE self = OpenServiceW(manager, serviceName(), SERVICE_ALL_ACCESS);
  if (self == nullptr) {
    CloseServiceHandle(manager);
    return;
  }
  DWORD needed = 0, count = 0;
  std::vector<unsigned char> buffer;
  if (!EnumDependentServicesW(self, SERVICE_ACTIVE, nullptr, 0, &needed, &count) && needed != 0) {
    buffer.resize(needed);
    if (!EnumDependentServicesW(self, SERVICE_ACTIVE,
                                reinterpret_cast<LPENUM_SERVICE_STATUSW>(buffer.data()), needed,
                                &needed, &count))
      count = 0;
  }
  const DWORD start = GetTickCount();
  auto* list = reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    SC_HANDLE dependent = OpenServiceW(manager, list[i].lpServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (dependent == nullptr) continue;
    SERVICE_STATUS status{};
    if (ControlService(dependent, SERVICE_CONTROL_STOP, &status)) {
      while (status.dwCurrentState != SERVICE_STOPPED) {
        Sleep(status.dwWaitHint);
        if (!QueryServiceStatus(dependent, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
        if (GetTickCount() - start > kBudgetMs) break;
      }
    }
    CloseServiceHandle(dependent);
  }
  CloseServiceHandle(self);
  CloseServiceHandle(manager);
}

}  // namespace vigrem
