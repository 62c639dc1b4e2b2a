// CErrorBase: the last failure of a provider object (its code, the system's
// text for it and when it happened, UTC), traced by Report as
//   "<text> - Time[<date>:<time>] : Error[<code>(0x<code>):<message>]".
// CASError captures a Win32 error; CHttpStatus an HTTP status and its text
// (or the Win32 error of a request that got no answer). Owned by the object
// whose failure it records and used by the thread that works on it.
#pragma once

#include <string>

#include "platform/base/types.h"

class CASTime {
 public:
  // Reads the current UTC time; the time in 24-hour form, the date long.
  bool Update();
  const std::string& TimeText() const { return time_; }
  const std::string& DateText() const { return date_; }

 private:
  std::string time_;
  std::string date_;
};

class CErrorBase {
 public:
  virtual ~CErrorBase() = default;
  // Traces the record (error, level 1).
  void Report(const char* text) const;
  DWORD GetCode() const { return code_; }
  const std::string& GetMessage() const { return message_; }

 protected:
  CASTime time_;
  std::string message_;
  DWORD code_ = 0;
};

class CASError : public CErrorBase {
 public:
  // Captures `code` (the failure of the call just made) and its system text.
  void Capture(DWORD code);
};

class CHttpStatus : public CErrorBase {
 public:
  void CaptureStatus(DWORD status, const std::string& text);
  void CaptureFailure(DWORD win32_error);
};
