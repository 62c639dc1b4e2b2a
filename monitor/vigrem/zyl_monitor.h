// CZylMonitor: the monitor service object of Vigrem. runService holds the
// running event "Global\VIGREM.EXE-VIGREM.CPP-CZylMonitor::runService()"
// while the service runs (other programs open it to learn that the monitor
// runs), sets up crash reports, and calls initService every second until it
// succeeds; the quit message ends it. initService starts each component
// once (a repeated call starts only what is not running yet), then the pipe
// "Zyl_Monitor_X" (duplex, 200 instances, 16384-byte buffers); its requests
// go through DispatchMonitorTelegram with the peer's credentials. Every
// change of an application (CAppChecker) is written to all connected
// clients; for a change a request causes, before the reply; so is every
// change of a pinged host's reachability (CHostPinger) and every change of
// an adapter's connect state or address (CAdapterStatus). While the
// adapter monitor runs, the first 240 s re-check unusable addresses every
// 5 s.
//
// One object per program (see main.cpp for the order of the process-wide
// objects). Threads: runService and initService on the service thread.
#pragma once

#include "common/ipc/pipe_server.h"
#include "monitor/vigrem/adapter_status.h"
#include "monitor/vigrem/app_checker.h"
#include "monitor/vigrem/host_pinger.h"
#include "monitor/vigrem/monitor_dispatch.h"
#include "monitor/vigrem/monitor_telegram.h"
#include "monitor/vigrem/nt_basic_service.h"

namespace vigrem {

class CZylMonitor : public CNTBasicService,
                    public zyl::CPipeServer,
                    public CHostPinger,
                    public CAppChecker,
                    public CAdapterStatus,
                    public CMonitorRequests {
 public:
  static constexpr UINT kTimerMs = 1000;
  static constexpr DWORD kPipeInstances = 200;
  static constexpr DWORD kPipeBufferSize = 16384;

  CZylMonitor();
  ~CZylMonitor() override;

  DWORD run() override { return runService(); }
  void cmdRemoveService() override;
  void writeTrace(const WCHAR* line) override;

  DWORD runService();
  HRESULT initService();

  // CPipeServer: one request of one client.
  HRESULT onReceiveData(HANDLE pipe, const void* pvData, DWORD cbBytes) override;

  // CAppChecker: a changed application record goes to every client.
  void onAppStateChanged(const CApplication& record) override;
  // CHostPinger: a host whose reachability changed goes to every client.
  void onStateChanged(const CPingHost& record) override;

  // CAdapterStatus: a changed adapter (opcode 100588) and an IP change (a
  // copy with opcode 100589) go to every client.
  void fireAdapterInfo(CAdapter* record) override;
  void fireIPChange(CAdapter* record) override;

  // CMonitorRequests.
  HRESULT registerApp(const CApplication& record, const PipePeer& peer) override;
  HRESULT unregisterApp(const WCHAR* name, const PipePeer& peer) override;
  HRESULT setAppStatus(const WCHAR* name, DWORD status, const PipePeer& peer) override;
  HRESULT getAppStatus(const WCHAR* name) override;
  HRESULT startLifeBeat(uint8_t* host, bool life_beat, const PipePeer& peer) override;
  HRESULT stopLifeBeat(uint8_t* host, const PipePeer& peer) override;
  HRESULT getMacStatus(uint8_t* adapter) override;
  HRESULT getAdapterCount() override;
  HRESULT getNthAdapter(uint8_t* adapter) override;
  HRESULT updateShmAdapterList() override;

 private:
  bool m_adaptersStarted = false;

  // Stops the active services that depend on the monitor (10 s for all).
  void stopDependentServices();
};

}  // namespace vigrem
