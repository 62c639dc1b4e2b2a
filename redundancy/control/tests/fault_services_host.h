// A recording stand-in for the module behind the automatic reboot and the
// high-load watchdog: traces, error traces, alarms and driver faults.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "redundancy/control/auto_reboot.h"
#include "redundancy/control/high_load_watchdog.h"

namespace zyl::redundancy {

// Keeps what a fault-handling component reports to its host, so that a test can compare it
// afterwards. The callbacks that record take one mutex, so a watchdog thread and the test thread
// may call in turn, and each list keeps the order of the calls. The lists and the counter are
// public and a direct read takes no lock, so read them only while no other thread can still
// report.
struct RecordedAlarm {
  DWORD number;
  std::vector<std::u16string> texts;
  bool operator==(const RecordedAlarm&) const = default;
};

class RecordingFaultHost : public IHighLoadHost {
 public:
  void Trace(DWORD, const std::string& line) override {
    std::lock_guard hold(lock_);
    traces.push_back(line);
  }
  void ErrorTrace(const std::string& line) override {
    std::lock_guard hold(lock_);
    error_traces.push_back(line);
  }
  HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) override {
    std::lock_guard hold(lock_);
    alarms.push_back({number, texts});
    return S_OK;
  }
  std::u16string ComputerName() override { return u"HOST-A"; }
  void DriverFault() override {
    std::lock_guard hold(lock_);
    ++faults;
  }
  // A trace or error trace holds `part`.
  bool Saw(const std::string& part) {
    std::lock_guard hold(lock_);
    for (const auto* lines : {&traces, &error_traces}) {
      for (const auto& line : *lines) {
        // A plain, case-sensitive substring match; an empty `part` matches as soon as one line
        // exists.
        if (line.find(part) != std::string::npos) return true;
      }
    }
    return false;
  }
  void Clear() {
    std::lock_guard hold(lock_);
    traces.clear();
    error_traces.clear();
    alarms.clear();
    faults = 0;
  }

  std::vector<std::string> traces;
  std::vector<std::string> error_traces;
  std::vector<RecordedAlarm> alarms;
  int faults = 0;

 private:
  std::mutex lock_;
};

}  // namespace zyl::redundancy
