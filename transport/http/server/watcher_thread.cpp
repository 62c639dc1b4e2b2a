#include "transport/http/server/watcher_thread.h"

#include <unistd.h>

#include <optional>

#include "platform/apartment/com_apartment.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/pdu/registry_number.h"

SelvornSettings SelvornSettings::Read() {
  SelvornSettings s;
  long v = HttpSettings::ReadNumber(kSelvornKey, u"WakeUpTimeout", 10000);
  s.wake_up_ms = v < 1000 ? 1000 : static_cast<DWORD>(v);
  v = HttpSettings::ReadNumber(kSelvornKey, u"ICMPEchoCycle", 0);
  s.echo_cycle_ms = v <= 0 ? 0 : v < 10000 ? 10000 : static_cast<DWORD>(v);
  v = HttpSettings::ReadNumber(kSelvornKey, u"ICMPEchoTimeout", 1000);
  s.echo_timeout_ms = v < 100 ? 100 : static_cast<DWORD>(v);
  s.bridge_uid = static_cast<DWORD>(HttpSettings::ReadNumber(kSelvornKey, u"BridgeUserId", static_cast<long>(getuid())));
  return s;
}

void CWatcherThread::Start() {
  std::lock_guard<std::mutex> start(start_lock_);
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Main(); });
}

void CWatcherThread::Stop() {
  std::lock_guard<std::mutex> start(start_lock_);
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
    stop_changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void CWatcherThread::Main() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const SelvornSettings settings = SelvornSettings::Read();
  // The probe is opened only when the echo supervision is asked for, so
  // that a system without ICMP sockets traces only then.
  std::optional<zyl::platform::IcmpEcho> echo;
  if (settings.echo_cycle_ms != 0) {
    echo.emplace();
    if (!echo->Available())
      haskel::Trace(haskel::kInfo, 2, "IcmpEcho: %s; the echo supervision is off", echo->OpenError().c_str());
  }
  zyl::platform::IcmpEcho off(zyl::platform::IcmpEcho::Unopened{});
  const WatcherRun run{settings, echo ? *echo : off, [this] {
                         std::lock_guard<std::mutex> lock(lock_);
                         return stop_;
                       }};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (stop_changed_.wait_for(lock, std::chrono::milliseconds(kPeriodMs), [&] { return stop_; })) break;
    }
    check_(run);
  }
  if (SUCCEEDED(hr)) CoUninitialize();
}
