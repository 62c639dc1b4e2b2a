// CRCSettingsWatcher: the process-wide watcher of new redundancy settings.
// The ping library signals "Global\RC-Settings-Change" when it stored new
// settings (serial port, redundancy-LAN MAC, terminal-bus MAC); the watcher
// then makes the redundancy LAN read its settings again. "RC-Settings-Exit"
// ends it.
//
// Ownership: the program creates one at start and destroys it at its end;
// the LAN it notifies must outlive it. Threads: its own waiting thread.
#pragma once

#include <functional>
#include <thread>

#include "platform/base/types.h"

class CDiagnosisBase;

namespace zyl::redundancy {

class CRCSettingsWatcher {
 public:
  // `changed` runs on the watcher's thread for every signal.
  CRCSettingsWatcher(std::function<void()> changed, CDiagnosisBase* diagnosis = nullptr);
  // Signals "RC-Settings-Exit" and waits for the thread.
  ~CRCSettingsWatcher();
  CRCSettingsWatcher(const CRCSettingsWatcher&) = delete;
  CRCSettingsWatcher& operator=(const CRCSettingsWatcher&) = delete;

  bool running() const { return change_ != nullptr && exit_ != nullptr; }

 private:
  void Trace(const char* text) const;
  void Run();

  std::function<void()> changed_;
  CDiagnosisBase* diagnosis_;
  HANDLE change_ = nullptr;
  HANDLE exit_ = nullptr;
  std::thread thread_;
};

}  // namespace zyl::redundancy
