// The entry and exit lines that every method of CZylDistData traces:
// "CZylDistData::<method> <Name:value ...> invoked" and
// "CZylDistData::<method> <Name:value ...> returns 0x%08x".
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "common/base/diagnosis_base.h"
#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_entity.h"
#include "platform/oleaut/bstr.h"

inline std::u16string TextOfBstr(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

class DistCallTrace {
 public:
  DistCallTrace(const char16_t* method, std::initializer_list<std::pair<const char16_t*, BSTR>> args)
      : method_(method) {
    // The lines are formatted only for a diagnosis object that takes them.
    CDiagnosisBase* diagnosis = DistDiagnosis();
    enabled_ = diagnosis != nullptr && diagnosis->IsTraceEnabled(kDistTraceInfo, kDistLevelCalls);
    if (!enabled_) return;
    for (const auto& [name, value] : args) {
      if (!args_.empty()) args_ += u' ';
      args_ += name;
      args_ += u':';
      args_ += value ? TextOfBstr(value) : std::u16string(u"(null)");
    }
    DistTrace(kDistTraceInfo, kDistLevelCalls, u"CZylDistData::%s %s invoked", method_, args_.c_str());
  }
  HRESULT Return(HRESULT hr) const {
    if (!enabled_) return hr;
    DistTrace(kDistTraceInfo, kDistLevelCalls, u"CZylDistData::%s %s returns 0x%08x", method_, args_.c_str(),
              static_cast<unsigned>(hr));
    return hr;
  }

 private:
  const char16_t* method_;
  bool enabled_ = false;
  std::u16string args_;
};
