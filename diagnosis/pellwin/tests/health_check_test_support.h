// What the health-check tests share: the product runtime's named events as
// a test plays them, the health check's settings, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "diagnosis/pellwin/application_health_check.h"
#include "platform/base/handle_table.h"
#include "platform/base/types.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace pellwin_test {

inline constexpr DWORD kPollPeriodMs = 20;

inline std::u16string ComputerName() {
  WCHAR name[16] = {};
  DWORD size = 16;
  GetComputerNameW(name, &size);
  return std::u16string(name, size);
}

// Text for messages and comparisons.
inline std::string Utf8(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

inline void WriteSetting(const char16_t* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                            u"Software\\Wow6432Node\\Halvorn\\ZYL\\ApplicationHealthCheck", name,
                            REG_DWORD, &value, sizeof(value)),
            ERROR_SUCCESS);
}

// The named events of the product runtime and the redundancy control, held
// open by this process: the control runs, this computer is a server, the
// runtime is not active yet.
class RuntimeEvents {
 public:
  RuntimeEvents() = default;
  RuntimeEvents(const RuntimeEvents&) = delete;
  RuntimeEvents& operator=(const RuntimeEvents&) = delete;
  void Create() {
    running_ = CreateEventW(nullptr, TRUE, TRUE, u"Global\\Tandrel:Running");
    server_ = CreateEventW(nullptr, TRUE, TRUE, u"Global\\OSTLIN_PROJECT_COMPUTER_IS_A_SERVER");
    deactivate_ = CreateEventW(nullptr, TRUE, TRUE, u"Global\\Deactivate_ApplicationHealthCheck");
    ASSERT_NE(running_, nullptr);
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(deactivate_, nullptr);
    // They may exist already (made by the health check while it waits).
    SetEvent(running_);
    SetEvent(server_);
    SetEvent(deactivate_);
  }
  ~RuntimeEvents() {
    for (HANDLE h : {running_, server_, deactivate_}) {
      if (h != nullptr) CloseHandle(h);
    }
  }
  void Activate() { ResetEvent(deactivate_); }
  void Deactivate() { SetEvent(deactivate_); }
  void NotAServer() { ResetEvent(server_); }

 private:
  HANDLE running_ = nullptr;
  HANDLE server_ = nullptr;
  HANDLE deactivate_ = nullptr;
};

// The runtime's deactivation is acknowledged by nothing: hold it for ten
// poll periods so that the health check's poll sees it.
inline void HoldDeactivated(RuntimeEvents& events) {
  events.Deactivate();
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kPollPeriodMs));
}

// Reaches the members the class keeps for derived classes.
class ProbedHealthCheck : public CApplicationHealthCheck {
 public:
  using CApplicationHealthCheck::CApplicationHealthCheck;
  DWORD ThreadId() const { return GetCommunicationThreadId(); }
  bool Registered() const { return IsRegisteredWithControl(); }
  // Copied under the lock: the check timer rewrites the text while it
  // keeps reporting the time-out.
  std::string ErrorText() {
    Lock();
    std::string text = GetErrorText();
    Unlock();
    return text;
  }
  // The lock the health check answers under.
  void HoldLock() { Lock(); }
  void ReleaseLock() { Unlock(); }
};

}  // namespace pellwin_test
