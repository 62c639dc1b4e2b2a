#include "transport/http/server/watcher_thread.h"

#include <unistd.h>

#include "platform/apartment/com_apartment.h"
#include "transport/http/pdu/registry_number.h"

SelvornSettings SelvornSettings::Read() {
  SelvornSettings s;
  long v = HttpSettings::ReadNumber(kSelvornKey, u"WakeUpTimeout", 10000);
  s.wake_up_ms = v < 1000 ? 1000 : static_cast<DWORD>(v);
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
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (stop_changed_.wait_for(lock, std::chrono::milliseconds(kPeriodMs), [&] { return stop_; })) break;
    }
    check_(settings.wake_up_ms);
  }
  if (SUCCEEDED(hr)) CoUninitialize();
}
