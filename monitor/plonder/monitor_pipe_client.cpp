#include "monitor/plonder/monitor_pipe_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/ipc/pipe.h"
#include "monitor/plonder/monitor_notification.h"
#include "monitor/plonder/name_resolver.h"
#include "monitor/plonder/plonder_trace.h"
#include "monitor/vigrem/adapter_record.h"
#include "platform/base/errors.h"
#include "platform/base/environment.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"

namespace plonder {

namespace {

// Set on the reader thread while it delivers: a registration or removal
// from a callback would wait for the list lock that its own thread holds.
thread_local bool t_delivering = false;

}  // namespace

bool MonitorRunning() {
  static std::atomic<ULONGLONG> checked{0};
  static std::atomic<bool> running{false};
  const ULONGLONG now = GetTickCount64() + 1;  // 0 = never checked
  const ULONGLONG last = checked;
  if (last != 0 && now - last < kMonitorCheckMs) return running;
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, vigrem::kRunningEventName);
  if (event != nullptr) CloseHandle(event);
  running = event != nullptr;
  checked = now;
  return event != nullptr;
}

QvServiceComm& QvServiceComm::Get() {
  static QvServiceComm comm;
  return comm;
}

QvServiceComm::QvServiceComm() = default;

QvServiceComm::~QvServiceComm() {
  {
    std::lock_guard<std::mutex> lock(reconnect_lock_);
    ending_ = true;
  }
  reconnect_wake_.notify_all();
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  // Closed here, while this object's hooks still exist; callbacks still
  // registered belong to their callers' handles and are not deleted.
  std::lock_guard<std::mutex> lock(connection_lock_);
  closing_ = true;
  disconnect();
}

size_t QvServiceComm::registered() {
  std::lock_guard<std::mutex> lock(list_lock_);
  return callbacks_.size();
}

bool QvServiceComm::connected() {
  std::lock_guard<std::mutex> lock(connection_lock_);
  return isConnected();
}

HRESULT QvServiceComm::connectLasting() {
  {
    std::lock_guard<std::mutex> lock(probe_lock_);
    probe_seen_ = false;
  }
  closing_ = false;
  HRESULT hr = connect(kMonitorPipe, kReadWrite, kBufferSize);
  if (FAILED(hr)) return hr;
  // The monitor sends its notifications to the connections it has taken
  // on; one answered request shows that it has taken this one.
  vigrem::MonitorTelegramHeader probe{0, 0, sizeof(probe), GetCurrentProcessId()};
  if (SUCCEEDED(send(&probe, sizeof(probe)))) {
    std::unique_lock<std::mutex> lock(probe_lock_);
    probe_answered_.wait_for(lock, std::chrono::milliseconds(kRequestTimeoutMs),
                             [&] { return probe_seen_; });
  }
  return hr;
}

HRESULT QvServiceComm::addCallback(MonitorCallback* callback) {
  if (callback == nullptr) return E_POINTER;
  if (t_delivering) {
    Trace(kTypeError, kLevelPipe, u"QvServiceComm::addCallback - called from a callback, refused");
    return E_UNEXPECTED;
  }
  std::lock_guard<std::mutex> lock(connection_lock_);
  if (!reconnect_thread_.joinable()) reconnect_thread_ = std::thread([this] { reconnectLoop(); });
  HRESULT hr = S_OK;
  if (!isConnected()) {
    hr = connectLasting();
    // A monitor that runs may not offer its pipe yet; without one there is
    // nothing to wait for.
    if (FAILED(hr) && MonitorRunning()) {
      Trace(kTypeWarning, kLevelPipe,
            u"QvServiceComm::addCallback - PipeClient connect failed! hr=0x%08X -> retry in 1s",
            static_cast<unsigned>(hr));
      Sleep(kRetryPauseMs);
      hr = connectLasting();
      if (FAILED(hr)) {
        Trace(kTypeError, kLevelPipe, u"QvServiceComm::addCallback - PipeClient connect Failed! hr:0x%08x",
              static_cast<unsigned>(hr));
        return hr;
      }
      Trace(kTypeInfo, kLevelPipe, u"QvServiceComm::addCallback - PipeClient connect succeeded");
    }
    if (FAILED(hr)) {
      Trace(kTypeError, kLevelPipe, u"QvServiceComm::addCallback - monitor not running, hr:0x%08x",
            static_cast<unsigned>(hr));
      return hr;
    }
  }
  std::lock_guard<std::mutex> list(list_lock_);
  callbacks_.push_back(callback);
  return hr;
}

HRESULT QvServiceComm::removeCallback(MonitorCallback* callback) {
  if (t_delivering) {
    Trace(kTypeError, kLevelPipe, u"QvServiceComm::removeCallback - called from a callback, refused");
    return E_UNEXPECTED;
  }
  std::lock_guard<std::mutex> lock(connection_lock_);
  bool last = false;
  {
    std::lock_guard<std::mutex> list(list_lock_);
    auto it = std::find(callbacks_.begin(), callbacks_.end(), callback);
    if (it == callbacks_.end() || callback == nullptr) {
      Trace(kTypeWarning, kLevelPipe, u"QvServiceComm::removeCallback - %p is not registered",
            static_cast<void*>(callback));
      return E_INVALIDARG;
    }
    callbacks_.erase(it);
    last = callbacks_.empty();
  }
  HRESULT hr = S_OK;
  if (last) {
    // The reader may be waiting for the list lock to deliver: it is free.
    closing_ = true;
    const HRESULT closed = disconnect();
    Trace(kTypeInfo, kLevelPipe,
          u"QvServiceComm::removeCallback - last item removed -> PipeClient disconected: hr:0x%08x",
          static_cast<unsigned>(closed));
    if (FAILED(closed)) hr = closed;
  }
  delete callback;
  return hr;
}

HRESULT QvServiceComm::send2Service(const void* telegram, HRESULT* answered) {
  if (answered != nullptr) *answered = S_OK;
  if (telegram == nullptr) return E_POINTER;
  vigrem::MonitorTelegramHeader header;
  std::memcpy(&header, telegram, sizeof(header));
  if (header.m_dwLength < sizeof(header) || header.m_dwLength > kBufferSize) return E_INVALIDARG;
  Trace(kTypeInfo, kLevelPipe, u"QvServiceComm::send2Service - Send Request: opcode %u",
        header.m_dwOpcode);
  // The answer is waited for: the monitor announces changes to every
  // connection, so notifications that come before it are read past.
  std::vector<uint8_t> answer(kBufferSize);
  const LONG result =
      zyl::CPipe::callNamedPipe(kMonitorPipe, telegram, header.m_dwLength, answer.data(),
                                kBufferSize, kRequestTimeoutMs, vigrem::IsMonitorReply);
  if (result < 0) {
    Trace(kTypeError, kLevelPipe, u"QvServiceComm::send2Service - failed!, hr:0x%08x",
          static_cast<unsigned>(result));
    return static_cast<HRESULT>(result);
  }
  if (answered != nullptr && result == sizeof(int32_t)) {
    int32_t code = 0;
    std::memcpy(&code, answer.data(), sizeof(code));
    *answered = static_cast<HRESULT>(code);
  }
  return S_OK;
}

void QvServiceComm::onReceiveData(const void* data, DWORD length) {
  if (data == nullptr || length == 0) {
    Trace(kTypeWarning, kLevelPipe, u"QvServiceComm::onReceiveData - empty message dropped");
    return;
  }
  if (length < sizeof(vigrem::MonitorTelegramHeader)) {
    // The answer to a request on this connection (the probe).
    {
      std::lock_guard<std::mutex> lock(probe_lock_);
      probe_seen_ = true;
    }
    probe_answered_.notify_all();
    return;
  }
  MonitorNotification copy;
  if (!copy.take(data, length)) {
    Trace(kTypeWarning, kLevelPipe, u"QvServiceComm::onReceiveData - message of %u bytes dropped",
          length);
    return;
  }
  Trace(kTypeInfo, kLevelPipe, u"QvServiceComm::onReceiveData: opcode %u family %u", copy.opcode(),
        copy.family());
  std::lock_guard<std::mutex> list(list_lock_);
  t_delivering = true;
  for (MonitorCallback* callback : callbacks_)
    if (callback->m_dwFamily == copy.family()) callback->fire(copy.data(), copy.size());
  t_delivering = false;
}

void QvServiceComm::onPipeError(HRESULT hr) {
  if (closing_) return;
  Trace(kTypeWarning, kLevelPipe, u"QvServiceComm::onPipeError - monitor pipe broke, hr:0x%08x",
        static_cast<unsigned>(hr));
  {
    std::lock_guard<std::mutex> lock(reconnect_lock_);
    broken_ = true;
  }
  reconnect_wake_.notify_all();
}

bool QvServiceComm::reconnect() {
  std::lock_guard<std::mutex> lock(connection_lock_);
  if (registered() == 0) return true;  // the last removal closed it
  closing_ = true;
  disconnect();  // the old reader has ended
  if (FAILED(connectLasting())) return false;
  Trace(kTypeInfo, kLevelPipe, u"QvServiceComm::reconnect - monitor pipe connected again");
  std::lock_guard<std::mutex> list(list_lock_);
  for (MonitorCallback* callback : callbacks_) callback->onReconnected();
  return true;
}

void QvServiceComm::reconnectLoop() {
  std::unique_lock<std::mutex> lock(reconnect_lock_);
  while (!ending_) {
    reconnect_wake_.wait(lock, [&] { return ending_ || broken_; });
    if (ending_) break;
    broken_ = false;
    lock.unlock();
    const bool done = reconnect();
    lock.lock();
    if (!done) {
      broken_ = true;
      reconnect_wake_.wait_for(lock, std::chrono::milliseconds(kReconnectPauseMs),
                               [&] { return ending_; });
    }
  }
}

void InitPingHost(vigrem::CPingHost* telegram, const WCHAR* name, uint32_t opcode, DWORD address) {
  std::memset(telegram, 0, sizeof(*telegram));
  telegram->m_dwOpcode = opcode;
  telegram->m_dwFamily = vigrem::kFamilyHost;
  telegram->m_dwLength = sizeof(*telegram);
  telegram->m_dwProcessId = GetCurrentProcessId();
  telegram->m_dwAddress = address;
  std::u16string dotted;
  if (address != 0) dotted = DottedText(address);
  const size_t ip = std::min<size_t>(dotted.size(), 63);
  std::memcpy(telegram->m_wszIP, dotted.data(), ip * sizeof(WCHAR));
  std::u16string host = name != nullptr ? std::u16string(name) : dotted;
  const size_t n = std::min<size_t>(host.size(), 255);
  std::memcpy(telegram->m_wszHost, host.data(), n * sizeof(WCHAR));
}

}  // namespace plonder
