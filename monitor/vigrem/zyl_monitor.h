// CZylMonitor: the monitor service object of Vigrem. runService holds the
// running event "Global\VIGREM.EXE-VIGREM.CPP-CZylMonitor::runService()"
// while the service runs (other programs open it to learn that the monitor
// runs), sets up crash reports, and calls initService every second until it
// succeeds; the quit message ends it.
//
// One object per program (see main.cpp for the order of the process-wide
// objects). Threads: runService and initService on the service thread.
#pragma once

#include "monitor/vigrem/nt_basic_service.h"

namespace vigrem {

inline constexpr const WCHAR* kRunningEventName =
    u"Global\\VIGREM.EXE-VIGREM.CPP-CZylMonitor::runService()";

class CZylMonitor : public CNTBasicService {
 public:
  static constexpr UINT kTimerMs = 1000;

  CZylMonitor();
  ~CZylMonitor() override;

  DWORD run() override { return runService(); }
  void cmdRemoveService() override;
  void writeTrace(const WCHAR* line) override;

  DWORD runService();
  HRESULT initService();

 private:
  // Stops the active services that depend on the monitor (10 s for all).
  void stopDependentServices();
};

}  // namespace vigrem
