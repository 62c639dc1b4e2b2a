// Doubles with which tests drive the central client's core: a clock whose
// timers the test fires, the singleton's host interface with its map of
// one-PAL clients, an application's callback interface and its halves of
// the local channel. Each is owned by the test that makes it; the client's
// threads call them and they lock their own state only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/client/corvale_clock.h"
#include "central/client/corvale_host.h"
#include "central/client/corvale_notify_sink.h"
#include "central/client/one_pal_client.h"
#include "central/client/qve_client_messages.h"
#include "platform/kernel/event.h"
#include "platform/thread/process.h"

namespace corvale_test {

using namespace std::chrono_literals;

inline constexpr uint16_t kProtocol = 1;
inline constexpr auto kWait = 10s;
// Longest wait for the last releases of a host's references at its end.
inline constexpr auto kReleaseWait = 60s;
inline const std::u16string kGuid = u"{0C1B2A39-4857-6675-8493-A2B1C0D9E8F7}";

// Waits on a condition variable for a predicate, bounded by kWait.
template <typename Pred>
bool WaitCv(std::mutex& m, std::condition_variable& cv, Pred pred) {
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, kWait, pred);
}

// Timers that the test fires itself.
class TestClock final : public ICorvaleClock {
 public:
  HANDLE CreateTimer() override {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::lock_guard<std::mutex> lock(m_);
    timers_[h] = Timer{};
    return h;
  }
  void StartTimer(HANDLE timer, DWORD due_ms, DWORD period_ms) override {
    std::lock_guard<std::mutex> lock(m_);
    timers_[timer] = Timer{due_ms, period_ms, true};
    ResetEvent(timer);
    cv_.notify_all();
  }
  void CancelTimer(HANDLE timer) override {
    std::lock_guard<std::mutex> lock(m_);
    timers_[timer].armed = false;
    cv_.notify_all();
  }
  void CloseTimer(HANDLE timer) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      timers_.erase(timer);
    }
    CloseHandle(timer);
  }
  // Waits until a timer of that period is armed and fires it once.
  bool Fire(DWORD period) {
    HANDLE found = nullptr;
    if (!WaitCv(m_, cv_, [&] { return (found = Armed(period)) != nullptr; })) return false;
    SetEvent(found);
    return true;
  }
  bool IsArmed(DWORD period) {
    std::lock_guard<std::mutex> lock(m_);
    return Armed(period) != nullptr;
  }
  bool WaitDisarmed(DWORD period) {
    return WaitCv(m_, cv_, [&] { return Armed(period) == nullptr; });
  }

 private:
  struct Timer {
    DWORD due = 0;
    DWORD period = 0;
    bool armed = false;
  };
  HANDLE Armed(DWORD period) {
    for (auto& [h, t] : timers_)
      if (t.armed && t.period == period && t.due == period) return h;
    return nullptr;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::map<HANDLE, Timer> timers_;
};

// The COM singleton's part: the map of one-PAL clients and the records.
// The host counts the references the proxies and one-PAL clients take. Their
// last releases may run on pool workers after the stops that ended them
// have returned, so the host's owner (a test or a child's computer) ends it
// only once every reference is back: the destructor waits for that.
class TestHost final : public ICorvaleHost {
 public:
  TestHost() = default;
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  ~TestHost() {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, kReleaseWait, [&] { return refs_ == 0; })) {
      // A reference still held would reach a freed host: stop here.
      std::fprintf(stderr, "TestHost: %ld references left at its end\n",
                   static_cast<long>(refs_));
      std::abort();
    }
  }
  // The owner's own hold counts as one.
  LONG AddRef() override {
    std::lock_guard<std::mutex> lock(m_);
    return ++refs_ + 1;
  }
  LONG Release() override {
    std::lock_guard<std::mutex> lock(m_);
    const LONG left = --refs_;
    if (left <= 0) cv_.notify_all();
    return left + 1;
  }
  COnePALClient* FindOnePALClient(uint16_t id) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = pals_.find(id);
    if (it == pals_.end()) return nullptr;
    it->second->AddRef();
    return it->second;
  }
  void RemoveOnePALClient(uint16_t id) override {
    COnePALClient* pal = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_);
      auto it = pals_.find(id);
      if (it != pals_.end()) {
        pal = it->second;
        pals_.erase(it);
      }
      removed_pals_.push_back(id);
      cv_.notify_all();
    }
    if (pal) pal->Release();
  }
  void RemoveServerProxy(uint16_t server_id, bool) override {
    std::lock_guard<std::mutex> lock(m_);
    removed_servers_.push_back(server_id);
    cv_.notify_all();
  }
  void RemoveLifeBeat(uint32_t, uint16_t connect_id, uint16_t, uint16_t) override {
    std::lock_guard<std::mutex> lock(m_);
    life_beats_removed_.push_back(connect_id);
  }
  void WriteDiagEvent(uint32_t code, const WCHAR*, const WCHAR*, const WCHAR*) override {
    std::lock_guard<std::mutex> lock(m_);
    diag_.push_back(code);
    cv_.notify_all();
  }

  COnePALClient* Add(uint16_t id, ICorvaleClock* clock, const WCHAR* server = u"server1",
                     const WCHAR* endpoint = u"4711") {
    auto* pal = new COnePALClient(id, this, kProtocol, 0x00010002, server, endpoint, clock);
    std::lock_guard<std::mutex> lock(m_);
    pals_[id] = pal;
    return pal;
  }
  // Ends every one-PAL client left (as the singleton does at shutdown).
  void RundownAll() {
    std::map<uint16_t, COnePALClient*> pals;
    {
      std::lock_guard<std::mutex> lock(m_);
      pals.swap(pals_);
    }
    for (auto& [id, pal] : pals) {
      pal->Rundown();
      pal->Release();
    }
  }
  bool WaitPalRemoved(uint16_t id) {
    return WaitCv(m_, cv_, [&] {
      return std::find(removed_pals_.begin(), removed_pals_.end(), id) != removed_pals_.end();
    });
  }
  bool WaitServerRemoved(uint16_t id) {
    return WaitCv(m_, cv_, [&] {
      return std::find(removed_servers_.begin(), removed_servers_.end(), id) !=
             removed_servers_.end();
    });
  }
  bool WaitDiag(uint32_t code) {
    return WaitCv(m_, cv_,
                  [&] { return std::find(diag_.begin(), diag_.end(), code) != diag_.end(); });
  }
  bool HasPal(uint16_t id) {
    std::lock_guard<std::mutex> lock(m_);
    return pals_.count(id) != 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uint16_t, COnePALClient*> pals_;
  std::vector<uint16_t> removed_pals_;
  std::vector<uint16_t> removed_servers_;
  std::vector<uint16_t> life_beats_removed_;
  std::vector<uint32_t> diag_;
  LONG refs_ = 0;
};

// The application's callback interface as the client proxy sees it.
class TestNotify final : public ICorvaleNotifySink {
 public:
  explicit TestNotify(std::u16string uuid = kGuid) : uuid_(std::move(uuid)) {}
  LONG AddRef() override { return ++refs_; }
  LONG Release() override {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SetIDs(uint16_t s, uint16_t c, uint16_t k) override {
    std::lock_guard<std::mutex> lock(m_);
    ids_[0] = s;
    ids_[1] = c;
    ids_[2] = k;
    Record("ids");
    return S_OK;
  }
  HRESULT SetConnectName(const WCHAR*) override { return S_OK; }
  HRESULT GetIDs(uint16_t* s, uint16_t* c, uint16_t* k) override {
    std::lock_guard<std::mutex> lock(m_);
    *s = ids_[0];
    *c = ids_[1];
    *k = static_cast<uint16_t>(ids_[2] + connect_id_skew_);
    return S_OK;
  }
  HRESULT OnConnect(BOOL connected) override {
    std::unique_lock<std::mutex> lock(m_);
    Record(connected ? "connected" : "connect failed");
    // An application that does not return (bounded for the test's sake).
    cv_.wait_for(lock, kWait, [&] { return !hold_; });
    return S_OK;
  }
  void HoldInOnConnect(bool hold) {
    std::lock_guard<std::mutex> lock(m_);
    hold_ = hold;
    cv_.notify_all();
  }
  HRESULT OnDisconnect() override {
    std::lock_guard<std::mutex> lock(m_);
    Record("disconnected");
    return S_OK;
  }
  HRESULT OnRundown() override {
    std::lock_guard<std::mutex> lock(m_);
    Record("rundown");
    return S_OK;
  }
  HRESULT GetUuid(std::u16string* uuid) override {
    *uuid = uuid_;
    return S_OK;
  }
  HRESULT GetNetworkAddress(std::u16string* address) override {
    *address = u"server1";
    return S_OK;
  }
  HRESULT GetApplicationPID(uint32_t* pid) override {
    *pid = GetCurrentProcessId();
    return S_OK;
  }

  bool WaitFor(const std::string& call) {
    return WaitCv(m_, cv_, [&] { return std::count(calls_.begin(), calls_.end(), call) > 0; });
  }
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  void SkewConnectId() { connect_id_skew_ = 1; }
  uint16_t ClientId() {
    std::lock_guard<std::mutex> lock(m_);
    return ids_[1];
  }

 private:
  void Record(const char* call) {
    calls_.push_back(call);
    cv_.notify_all();
  }
  const std::u16string uuid_;
  std::atomic<LONG> refs_{1};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  uint16_t ids_[3] = {0xFFFF, 0xFFFF, 0xFFFF};
  int connect_id_skew_ = 0;
  bool hold_ = false;
};

// The application's halves of the local channel.
class TestApp {
 public:
  TestApp() : abort_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~TestApp() {
    send_.Terminate();
    receive_.Terminate();
    CloseHandle(abort_);
  }
  void Open(uint16_t server_id, uint16_t client_id, uint16_t connect_id) {
    const uint32_t pid = GetCurrentProcessId();
    ASSERT_EQ(send_.Initialize(pid, server_id, client_id, connect_id, 1), S_OK);
    ASSERT_EQ(receive_.Initialize(&TestApp::Deliver, &TestApp::Prefix, this, pid, server_id,
                                  client_id, connect_id, 0),
              S_OK);
  }
  HRESULT Call(uint16_t send_id, const std::string& text) {
    return send_.Send(abort_, 0, 1, send_id, QVE_RPC_CLIENTSYNCHRON, 0,
                      reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<uint32_t>(text.size()));
  }
  struct Message {
    IpcBlockHeader header;
    std::string data;
  };
  // While held, the application takes nothing from its channel (at most
  // for the wait bound), as a busy application does; Held tells that its
  // reading waits.
  void HoldReading() { holding_reads_ = true; }
  bool ReadingHeld() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kWait, [&] { return reading_waits_; });
  }
  void ReleaseReading() {
    std::lock_guard<std::mutex> lock(m_);
    holding_reads_ = false;
    cv_.notify_all();
  }
  bool WaitMessage(Message* out) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, kWait, [&] { return !messages_.empty(); })) return false;
    *out = messages_.front();
    messages_.erase(messages_.begin());
    return true;
  }

 private:
  static uint16_t Prefix(void*) { return 0; }
  static HRESULT Deliver(void* context, IpcBlockHeader* header, uint8_t* buffer, uint32_t length,
                         uint32_t*) {
    auto* self = static_cast<TestApp*>(context);
    std::unique_lock<std::mutex> lock(self->m_);
    if (self->holding_reads_) {
      self->reading_waits_ = true;
      self->cv_.notify_all();
      self->cv_.wait_for(lock, kWait, [&] { return !self->holding_reads_; });
      self->reading_waits_ = false;
    }
    self->messages_.push_back(
        Message{*header, std::string(reinterpret_cast<char*>(buffer), length)});
    self->cv_.notify_all();
    return S_OK;
  }
  HANDLE abort_;
  CQvEIPCSend send_;
  CQvEIPCReceive receive_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  bool holding_reads_ = false;
  bool reading_waits_ = false;
};

}  // namespace corvale_test
