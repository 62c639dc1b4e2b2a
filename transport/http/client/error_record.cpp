#include "transport/http/client/error_record.h"

#include "platform/base/error_text.h"
#include "platform/base/format.h"
#include "platform/base/win_time.h"
#include "transport/http/client/diagnosis_hook.h"

bool CASTime::Update() {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  SYSTEMTIME now{};
  GetSystemTime(&now);
  time_ = zyl::platform::FormatA("%02u:%02u:%02u", now.wHour, now.wMinute, now.wSecond);
  date_ = zyl::platform::FormatA("%s, %s %u, %u", kDays[now.wDayOfWeek % 7], kMonths[(now.wMonth + 11) % 12],
                                 now.wDay, now.wYear);
  return true;
}

void CErrorBase::Report(const char* text) const {
  haskel::Trace(haskel::kError, 1, "%s - Time[%s:%s] : Error[%d(0x%x):%s]", text, time_.DateText().c_str(),
                time_.TimeText().c_str(), static_cast<int>(code_), code_, message_.c_str());
}

void CASError::Capture(DWORD code) {
  time_.Update();
  code_ = code;
  const char* text = zyl::platform::SystemErrorText(code);
  message_ = text != nullptr ? text : "";
}

void CHttpStatus::CaptureStatus(DWORD status, const std::string& text) {
  time_.Update();
  code_ = status;
  message_ = text;
}

void CHttpStatus::CaptureFailure(DWORD win32_error) {
  time_.Update();
  code_ = win32_error;
  message_.clear();
}
