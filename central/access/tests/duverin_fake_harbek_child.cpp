// A stand-in for the central communication server in the server access
// layer's tests: a process that offers the server's class as a running
// local server, installs and removes services as the real server does, and
// on command plays one remote client of an installed service over the
// channel pair, as the real server does for a client on another computer.
//
//   says: "ready", "installed <flags> <uuid> <pid> <stub>", "removed <stub>",
//         "connect <hr>", "answer <result> <word0> <body>", "served <body>",
//         "disconnect <hr>", "rundown <hr>", "keeping", "askremoved <hr>"
//   hears: "connect <client>", "call <text>", "callheader <text>",
//          "callempty", "callwrong", "serve", "disconnect", "rundown", "exit",
//          "keep" (a removal keeps the service's reference, as a server does
//          that lets go of it later), "askremoved" (calls the service kept)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "central/access/rpc_server/server_harbek_interfaces.h"
#include "central/access/tests/server_channel_peer.h"
#include "harbek.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/method_table.h"
#include "platform/base/errors.h"
#include "platform/com/type_lib.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
// Runs a COM class object with room for one installed service, and a loop that turns command lines
// from the parent into calls. Installing stores a counted notify interface and the application's
// process id; the loop borrows that interface for connect, disconnect and rundown. A connect that
// returns S_OK opens the channel peer with the stored process id, so an install and a connect have
// to come before call or serve. COM calls and the loop share the stored pointers under one mutex.
constexpr unsigned short kStub = 3;

// Eight upper-case digits with leading zeros: S_OK prints as 00000000 and E_FAIL as 80004005.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Narrow(BSTR text) {
  std::string out;
  if (text)
    for (UINT i = 0; i < SysStringLen(text); ++i) out += static_cast<char>(text[i]);
  return out;
}

// The object is its own class factory: CreateInstance hands out this same instance, so every
// activation sees the one installed service.
class FakeHarbek : public DispatchNotImplemented<IQvEPhysRPCServerPAL>, public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    // IUnknown goes through the same base as the server interface, because both bases carry an
    // IUnknown and COM identity needs one fixed pointer.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IQvEPhysRPCServerPAL) ||
        IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IQvEPhysRPCServerPAL*>(this);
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

  STDMETHODIMP InstallService(ULONG flags, IHarbekNotify* notify, unsigned short* stub) override {
    if (!stub) return E_FAIL;
    *stub = 0xFFFF;
    if (!notify || flags == 0) return E_FAIL;
    // The uuid and pid are asked for before the mutex is taken, since these calls go back into the
    // installing side. If one fails, the earlier service stays installed and the stub stays
    // 0xFFFF.
    BSTR uuid = nullptr;
    HRESULT hr = notify->GetUuid(&uuid);
    ULONG pid = 0;
    if (SUCCEEDED(hr)) hr = notify->GetApplicationPID(&pid);
    if (FAILED(hr)) return hr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (notify_) notify_->Release();
      notify->AddRef();
      notify_ = notify;
      app_pid_ = pid;
    }
    *stub = kStub;
    zyl::test::ChildSay("installed " + std::to_string(flags) + " " + Narrow(uuid) + " " +
                        std::to_string(pid) + " " + std::to_string(kStub));
    SysFreeString(uuid);
    return S_OK;
  }
  // The pointer is taken out under the mutex and released outside it. A second removal finds
  // notify_ null and returns E_FAIL.
  STDMETHODIMP RemoveService(unsigned short stub) override {
    IHarbekNotify* notify = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stub != kStub || !notify_) return E_FAIL;
      notify = notify_;
      notify_ = nullptr;
      // With keeping on, the swap leaves the new reference in removed_ and puts the previously
      // kept one, null the first time, into notify, so the release below drops the older one.
      if (keep_removed_) std::swap(notify, removed_);
    }
    if (notify) notify->Release();
    zyl::test::ChildSay("removed " + std::to_string(stub));
    return S_OK;
  }
  // Codes 3 and 4 are caught by the text branch, so numbers come back for 1, 2 and 5 to 10: code 2
  // for client 7 gives 207, while code 9 gives 11 for any client. Other codes fail with an empty
  // VARIANT.
  STDMETHODIMP GetClientInfo(unsigned short, unsigned short client, ULONG code,
                             VARIANT* out) override {
    VariantInit(out);
    if (code == 255 || code == 3 || code == 4) {
      out->vt = VT_BSTR;
      out->bstrVal = SysAllocString(code == 255 ? u"client of the fake"
                                    : code == 3 ? u"HOSTB"
                                                : u"endpoint");
    } else if (code >= 1 && code <= 10) {
      out->vt = VT_UI4;
      out->ulVal = code == 9 ? 11 : code * 100 + client;
    } else {
      return E_FAIL;
    }
    return S_OK;
  }

  // The reference is added under the mutex, so a removal running at the same time can't free the
  // object in between; the caller releases a non-null result.
  IHarbekNotify* Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    if (notify_) notify_->AddRef();
    return notify_;
  }
  uint32_t AppPid() {
    std::lock_guard<std::mutex> lock(mu_);
    return app_pid_;
  }
  void KeepRemoved() {
    std::lock_guard<std::mutex> lock(mu_);
    keep_removed_ = true;
  }
  IHarbekNotify* Removed() {
    std::lock_guard<std::mutex> lock(mu_);
    if (removed_) removed_->AddRef();
    return removed_;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  IHarbekNotify* notify_ = nullptr;
  bool keep_removed_ = false;
  IHarbekNotify* removed_ = nullptr;
  uint32_t app_pid_ = 0;
};

}  // namespace

ZYL_CHILD(fake_harbek) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  RegisterHarbekTypeInfo();
  static FakeHarbek harbek;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_QvEPhysRPCServer, static_cast<IClassFactory*>(&harbek),
                                   CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 2;
  if (FAILED(CoResumeClassObjects())) return 3;
  zyl::test::ChildSay("ready");
  ServerChannelPeer peer;
  uint16_t client = 0;
  uint16_t send_id = 0x500;
  // Sends under a fresh id and reports the next message that arrives, without comparing ids; after
  // 20 seconds without one it says "answer none".
  auto call = [&](const std::vector<uint8_t>& body, const CallerHeader* header) {
    peer.Write(client, 4, ++send_id, body, header);
    auto answer = peer.Next(20s);
    if (!answer) return zyl::test::ChildSay("answer none");
    zyl::test::ChildSay("answer " + Hex(answer->caller.Result) + " " +
                        std::to_string(answer->caller.Application0) + " " +
                        std::string(answer->body.begin(), answer->body.end()));
  };
  for (;;) {
    auto line = zyl::test::ChildHear(120s);
    if (!line || *line == "exit") break;
    IHarbekNotify* notify = harbek.Notify();
    // The prefix match includes the space, so "callheader x" doesn't fall into the "call " branch.
    // Without an installed service, connect, disconnect and rundown match no branch and say
    // nothing.
    if (line->rfind("connect ", 0) == 0 && notify) {
      client = static_cast<uint16_t>(std::stoi(line->substr(8)));
      BSTR name = SysAllocString(u"fake-client");
      BSTR address = SysAllocString(u"HOSTB");
      // A non-null marker that is not dereferenced here: the report says "null" if OnClientConnect
      // cleared the out parameter and "set" if it left or filled it.
      IHarbekDataNotify* data = reinterpret_cast<IHarbekDataNotify*>(1);
      HRESULT hr = notify->OnClientConnect(client, kStub, 1, name, address, &data);
      SysFreeString(name);
      SysFreeString(address);
      if (hr == S_OK) {
        peer.Close();
        peer.OpenRemote(harbek.AppPid(), kStub, client, 1);
      }
      zyl::test::ChildSay("connect " + Hex(hr) + (data == nullptr ? " null" : " set"));
    } else if (line->rfind("call ", 0) == 0) {
      std::string body = line->substr(5);
      call({body.begin(), body.end()}, nullptr);
    } else if (line->rfind("callheader ", 0) == 0) {
      std::string body = line->substr(11);
      CallerHeader header{};
      header.Application0 = 41;
      call({body.begin(), body.end()}, &header);
    } else if (*line == "callempty") {
      CallerHeader header{};
      call({}, &header);
    } else if (*line == "callwrong") {
      std::string body = "wrong";
      // With client 7 the first word is 0xFFFF0008, a number other than the current client's; the
      // cast wraps 65536 to 0.
      peer.WriteRaw(0xFFFF0000u | static_cast<uint16_t>(client + 1), 4, ++send_id, 1, 0,
                    {body.begin(), body.end()});
      auto answer = peer.Next(20s);
      zyl::test::ChildSay(answer ? "answer " + Hex(answer->caller.Result) + " 0 " +
                                       std::string(answer->body.begin(), answer->body.end())
                                 : std::string("answer none"));
    } else if (*line == "serve") {
      auto request = peer.Next(20s);
      if (request) peer.Write(client, 5, request->header.HighWord, {'p', 'o', 'n', 'g'});
      zyl::test::ChildSay(request
                              ? "served " + std::string(request->body.begin(), request->body.end())
                              : std::string("served none"));
    } else if (*line == "disconnect" && notify) {
      zyl::test::ChildSay("disconnect " + Hex(notify->OnClientDisconnect(client)));
    } else if (*line == "rundown" && notify) {
      zyl::test::ChildSay("rundown " + Hex(notify->OnRundown(client)));
    } else if (*line == "keep") {
      harbek.KeepRemoved();
      zyl::test::ChildSay("keeping");
    } else if (*line == "askremoved") {
      IHarbekNotify* removed = harbek.Removed();
      ULONG pid = 0;
      zyl::test::ChildSay("askremoved " + Hex(removed ? removed->GetApplicationPID(&pid) : E_POINTER));
      if (removed) removed->Release();
    }
    // Pairs with the reference taken at the top of the loop; the exit check comes before that, so
    // leaving the loop owes no release.
    if (notify) notify->Release();
  }
  peer.Close();
  // Revoking first stops new activations, then calls still running get up to five seconds; the
  // flush is needed because _exit doesn't write out stdio buffers.
  CoRevokeClassObject(cookie);
  zyl::platform::WaitForIncomingCalls(std::chrono::seconds(5));
  std::fflush(stdout);
  _exit(0);  // calls of detached connection threads may still be winding down
}
