// A work object that carries a call through the whole frame -> request
// telegram -> executing frame -> real object -> reply telegram -> caller
// road in one process, with an object-key table for interface arguments.
// Shared by the tests and the benchmarks.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/base/guid.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/gen_call_function_data.h"
#include "proxystub/core/proxy_stub_work_base.h"

namespace ferrox_test {

using namespace zyl::ferrox;

// Interface pointers as object keys: one table for both ends of the
// in-process road, so a pointer comes back as itself.
class KeyTable {
 public:
  ~KeyTable() {
    for (auto& [key, object] : objects_) object->Release();
  }
  GUID Key(IUnknown* object) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, o] : objects_)
      if (o == object) return key;
    GUID key;
    CoCreateGuid(&key);
    object->AddRef();
    objects_.emplace(key, object);
    return key;
  }
  IUnknown* Object(const GUID& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return nullptr;
    it->second->AddRef();
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<GUID, IUnknown*, zyl::platform::GuidLess> objects_;
};

// Carries a proxy-side call through a request telegram into an
// executing-side frame, invokes the real object by slot, and reads the
// reply telegram back into the caller's memory.
class LoopbackWork : public CProxyStubWorkBase {
 public:
  LoopbackWork(CGenMuxConfig* config, IUnknown* target, const IID& iid, KeyTable* keys)
      : config_(config), target_(target), iid_(iid), keys_(keys) {}

  HRESULT Execute(CFunctionData* call) override {
    std::string request;
    call->SetResult(S_OK);
    if (!BuildTelegram(&request, call, true)) return E_INVALIDARG;
    Address(&request, kKindCall, call->MethodIndex());
    last_request = request;
    CFunctionData* stub = nullptr;
    if (!PrepareInParams(reinterpret_cast<const uint8_t*>(request.data()), request.size(), config_, &stub, 0)) {
      if (stub) stub->Release();
      return E_NOINTERFACE;
    }
    auto* frame = static_cast<CGenCallFunctionData*>(stub);
    frame->InvokeOn(target_);
    std::string reply;
    bool built = BuildTelegram(&reply, frame, false);
    frame->Release();
    if (!built) return E_INVALIDARG;
    Address(&reply, kKindReply, call->MethodIndex());
    last_reply = reply;
    if (!PrepareInParams(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), config_, &call, 1))
      return RPC_E_DISCONNECTED;
    return call->result();
  }
  void KeyForObject(IUnknown* object, const IID&, uint32_t* flag, GUID* key) override {
    *flag = 0;
    *key = object ? keys_->Key(object) : GUID{};
  }
  IUnknown* ObjectForKey(uint32_t, const GUID& key, const IID&) override { return keys_->Object(key); }

  std::string last_request;
  std::string last_reply;

 private:
  void Address(std::string* t, uint32_t kind, int method) {
    TelegramHeader h;
    ReadTelegramHeader(t->data(), t->size(), &h);
    h.kind = kind;
    h.method = method;
    h.iid = iid_;
    WriteTelegramHeader(t, h);
  }
  CGenMuxConfig* config_;
  IUnknown* target_;
  IID iid_;
  KeyTable* keys_;
};

}  // namespace ferrox_test
