// What the module's helper classes report through: traces (level 1 for the
// ordinary trace), error traces and system alarms. The module implements it;
// tests record it.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zyl::redundancy {

class IModuleSink {
 public:
  virtual void Trace(DWORD level, const std::string& line) = 0;
  virtual void ErrorTrace(const std::string& line) = 0;
  virtual HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) = 0;

 protected:
  ~IModuleSink() = default;
};

}  // namespace zyl::redundancy
