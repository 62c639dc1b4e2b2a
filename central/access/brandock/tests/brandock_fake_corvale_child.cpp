// A stand-in for the central communication client in the RPC client
// library's tests: a process that offers the client's class as a running
// local server, holds the client's exit mutex for its life, takes logical
// connections (ids, channel pair, connect signal) and plays the remote
// service of each: it answers every synchronous call with "echo:" and the
// body (its caller header comes back with Application0 = 99) and reports
// every message it got.
//
//   says: "ready", "connect <protocol> <wait> <name>",
//         "got <kind> <send id> <mode> <header flag> <body>",
//         "late sent <send id>", "disconnect <client id> <to server> <immediate>",
//         "pushed <hr>", "slow set <ms>"
//   hears: "refuse" (the next connect fails), "slow <ms>" (the next answer
//          comes that much later), "push <text>" (a message of the service
//          to the newest connection), "drop-exit-mutex" (the next connect
//          releases and closes the exit mutex before it answers, as a
//          service that stops does; says "drop set"), "exit"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/rpc_server/server_harbek_interfaces.h"
#include "central/access/tests/server_channel_peer.h"
#include "corvale.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kServerId = 1;

std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

struct Link {
  uint16_t id = 0;
  ServerChannelPeer peer;
  std::thread thread;
  std::atomic<bool> stop{false};
};

// The client's exit mutex, held by a thread of its own for the process's
// life, or until a connect drops it: then released and closed, so that the
// mutex lives on only through the handles of its waiters (which take it).
class ExitMutexHolder {
 public:
  bool Start() {
    thread_ = std::thread([this] {
      HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
      {
        std::lock_guard<std::mutex> hold(lock_);
        state_ = mutex ? kHeld : kFailed;
      }
      changed_.notify_all();
      if (!mutex) return;
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [this] { return state_ == kDropping; });
      ReleaseMutex(mutex);
      CloseHandle(mutex);
      state_ = kDropped;
      changed_.notify_all();
    });
    thread_.detach();
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return state_ != kStarting; });
    return state_ == kHeld;
  }
  // Returns once the mutex is released and closed.
  void Drop() {
    std::unique_lock<std::mutex> hold(lock_);
    if (state_ != kHeld) return;
    state_ = kDropping;
    changed_.notify_all();
    changed_.wait(hold, [this] { return state_ == kDropped; });
  }

 private:
  enum State { kStarting, kHeld, kFailed, kDropping, kDropped };
  std::mutex lock_;
  std::condition_variable changed_;
  State state_ = kStarting;
  std::thread thread_;
};

class FakeCorvale : public DispatchNotImplemented<IQvEPhysRPCClientPAL>, public IClassFactory {
 public:
  ~FakeCorvale() { CloseAll(); }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IQvEPhysRPCClientPAL) ||
        IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IQvEPhysRPCClientPAL*>(this);
    } else if (IsEqualIID(iid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives for the process
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return QueryInterface(iid, out);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  STDMETHODIMP Connect(unsigned short protocol, BSTR name, ICorvaleNotify* notify, LONG wait,
                       unsigned short* server_id, unsigned short* client_id,
                       unsigned short* connect_id) override {
    if (!notify || !server_id || !client_id || !connect_id) return E_POINTER;
    zyl::test::ChildSay("connect " + std::to_string(protocol) + " " + std::to_string(wait) + " " +
                        Narrow(name));
    const uint16_t id = ++next_id_;
    *server_id = kServerId;
    *client_id = id;
    *connect_id = id;
    if (refuse_.exchange(false)) {
      notify->OnConnect(0);
      return S_OK;
    }
    if (drop_exit_mutex_.exchange(false) && exit_holder_) exit_holder_->Drop();
    ULONG pid = 0;
    HRESULT hr = notify->GetApplicationPID(&pid);
    if (SUCCEEDED(hr)) hr = notify->SetIDs(kServerId, id, id);
    auto link = std::make_shared<Link>();
    link->id = id;
    if (SUCCEEDED(hr)) hr = link->peer.OpenRemote(pid, kServerId, id, id);
    if (FAILED(hr)) return hr;
    link->thread = std::thread([this, link] { Serve(link.get()); });
    {
      std::lock_guard<std::mutex> hold(lock_);
      links_.push_back(link);
    }
    notify->OnConnect(1);
    return S_OK;
  }
  STDMETHODIMP Disconnect(unsigned short, unsigned short client_id, unsigned short,
                          LONG to_server, LONG immediate) override {
    zyl::test::ChildSay("disconnect " + std::to_string(client_id) + " " +
                        std::to_string(to_server) + " " + std::to_string(immediate));
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto it = links_.begin(); it != links_.end(); ++it) {
        if ((*it)->id == client_id) {
          link = *it;
          links_.erase(it);
          break;
        }
      }
    }
    if (link) End(link.get());
    return S_OK;
  }
  STDMETHODIMP IsClientLocal(unsigned short, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP GetServerInfo(unsigned short, ULONG, VARIANT*) override { return E_NOTIMPL; }

  void Refuse() { refuse_ = true; }
  void SetExitHolder(ExitMutexHolder* holder) { exit_holder_ = holder; }
  void DropExitMutex() { drop_exit_mutex_ = true; }
  void Slow(int ms) { slow_ms_ = ms; }
  void Push(const std::string& text) {
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!links_.empty()) link = links_.back();
    }
    HRESULT hr = E_FAIL;
    if (link) {
      CallerHeader header{};
      header.Application1 = 5;
      // Addressed as the client service does: server id high, client id low.
      CRPCTelegram telegram(kRpcTelegramCompressed);
      uint32_t length = 0;
      BYTE* block = nullptr;
      hr = telegram.PackToBuffer(reinterpret_cast<const BYTE*>(text.data()),
                                 static_cast<uint32_t>(text.size()), 1,
                                 reinterpret_cast<const BYTE*>(&header), &length, &block);
      if (SUCCEEDED(hr)) {
        hr = link->peer.WriteRaw((static_cast<uint32_t>(kServerId) << 16) | link->id, 7, 0x77,
                                 telegram.mode(), 1, std::vector<uint8_t>(block, block + length));
      }
      CRPCTelegram::FreeBuffer(block);
    }
    char line[32];
    std::snprintf(line, sizeof line, "pushed %08X", static_cast<unsigned>(hr));
    zyl::test::ChildSay(line);
  }
  void CloseAll() {
    std::vector<std::shared_ptr<Link>> all;
    {
      std::lock_guard<std::mutex> hold(lock_);
      all.swap(links_);
    }
    for (auto& link : all) End(link.get());
  }

 private:
  static void End(Link* link) {
    link->stop = true;
    if (link->thread.joinable()) link->thread.join();
    link->peer.Close();
  }

  void Serve(Link* link) {
    while (!link->stop) {
      auto message = link->peer.Next(100ms);
      if (!message) continue;
      const uint32_t kind = message->header.KindWord & 0xFFFF;
      const uint16_t send_id = message->header.HighWord;
      zyl::test::ChildSay("got " + std::to_string(kind) + " " + std::to_string(send_id) + " " +
                          std::to_string(message->header.LowWord) + " " +
                          std::to_string(message->header.FlagWord) + " " +
                          std::string(message->body.begin(), message->body.end()));
      if (kind != 4) continue;
      const int delay = slow_ms_.exchange(0);
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::string answer = "echo:" + std::string(message->body.begin(), message->body.end());
      CallerHeader header = message->caller;
      header.Application0 = 99;
      link->peer.Write(link->id, 4, send_id, {answer.begin(), answer.end()},
                       message->has_header ? &header : nullptr);
      if (delay > 0) zyl::test::ChildSay("late sent " + std::to_string(send_id));
    }
  }

  std::atomic<ULONG> refs_{1};
  std::atomic<uint16_t> next_id_{0x20};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> drop_exit_mutex_{false};
  ExitMutexHolder* exit_holder_ = nullptr;
  std::atomic<int> slow_ms_{0};
  std::mutex lock_;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace

ZYL_CHILD(fake_corvale) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  const IID* const iids[] = {&IID_ICorvaleNotify, &IID_IQvEPhysRPCClientPAL};
  RegisterTypeLibraryInterfaces(u"corvale.tlb", iids, 2);
  // Held for the process's life: the clients learn of its end through it.
  static ExitMutexHolder exit_holder;
  if (!exit_holder.Start()) return 4;
  static FakeCorvale corvale;
  corvale.SetExitHolder(&exit_holder);
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_QvEPhysRPCClient, static_cast<IClassFactory*>(&corvale),
                                   CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 2;
  if (FAILED(CoResumeClassObjects())) return 3;
  zyl::test::ChildSay("ready");
  for (;;) {
    auto line = zyl::test::ChildHear(120s);
    if (!line || *line == "exit") break;
    if (*line == "refuse") {
      corvale.Refuse();
    } else if (*line == "drop-exit-mutex") {
      corvale.DropExitMutex();
      zyl::test::ChildSay("drop set");
    } else if (line->rfind("slow ", 0) == 0) {
      corvale.Slow(std::stoi(line->substr(5)));
      // Confirmed, so that the test's next call meets the delay.
      zyl::test::ChildSay("slow set " + line->substr(5));
    } else if (line->rfind("push ", 0) == 0) {
      corvale.Push(line->substr(5));
    }
  }
  CoRevokeClassObject(cookie);
  corvale.CloseAll();
  std::fflush(stdout);
  _exit(0);
}
