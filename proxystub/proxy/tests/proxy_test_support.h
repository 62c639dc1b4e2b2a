// Pieces of the generic proxy's tests: the ProxyStub registry group of a
// published ProgID, and a generic proxy whose connection is a server in the
// test process (ScriptedServer): it executes calls on a real object through
// the same telegram readers and writers a stub uses, answers queries and
// records every telegram, and can be told to stay silent, to answer
// "busy", or to call the client's objects.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/registry/registry_api.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/gen_call_function_data.h"
#include "proxystub/core/gen_mux_config.h"
#include "proxystub/proxy/generic_proxy.h"
#include "proxystub/core/proxy_stub_work_base.h"
#include "proxystub/tests/ferrox_test_util.h"

namespace proxy_test {

using namespace zyl::ferrox;

// HKLM ...\ProxyStub\<progid>\Lib: the library, the server interface (with
// one-way method positions) and the supported interfaces.
inline void WriteGroup(const std::u16string& progid, const std::u16string& tlb, const IID& server,
                       const std::vector<IID>& supported, const std::vector<DWORD>& one_way = {}) {
  const std::u16string root = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\ProxyStub\\" + progid + u"\\Lib";
  auto set = [](const std::u16string& path, const char16_t* name, const std::u16string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  set(root, u"Path", tlb);
  const std::u16string server_text = zyl::platform::FormatGuid(server);
  set(root + u"\\Server", u"0", server_text);
  for (size_t i = 0; i < one_way.size(); ++i) {
    HKEY key = nullptr;
    const std::u16string path = root + u"\\Server\\" + server_text;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string name = u"m" + std::u16string(1, char16_t(u'0' + i));
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one_way[i]), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  for (size_t i = 0; i < supported.size(); ++i)
    set(root + u"\\SupportedIIDs", std::u16string(1, char16_t(u'0' + i)).c_str(),
        zyl::platform::FormatGuid(supported[i]));
}

// The options that name the one-way positions of `iid` (the registry then
// gives them their mode).
inline VARIANT OneWayOptions(const IID& iid, const std::vector<LONG>& positions) {
  // Square, so that the line and element dimensions fit either index order.
  const ULONG n = static_cast<ULONG>(positions.size() + 2);
  SAFEARRAYBOUND bounds[2] = {{n, 0}, {n, 0}};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
  LONG index[2] = {0, 0};
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(zyl::platform::FormatGuid(iid).c_str());
  SafeArrayPutElement(a, index, &v);
  VariantClear(&v);
  for (size_t i = 0; i < positions.size(); ++i) {
    index[1] = static_cast<LONG>(i + 1);
    v.vt = VT_I4;
    v.lVal = positions[i];
    SafeArrayPutElement(a, index, &v);
  }
  VARIANT options;
  options.vt = VT_ARRAY | VT_VARIANT;
  options.parray = a;
  return options;
}

// An object of the client that the server holds: it stands for it by key.
class RemoteHandle final : public IUnknown {
 public:
  explicit RemoteHandle(const GUID& key) : key(key) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown ? this : nullptr;
    if (*out) AddRef();
    return *out ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs;
    if (!left) delete this;
    return left;
  }
  GUID key;
  std::atomic<ULONG> refs{1};
};

// A probe object that records the codes of its Fail calls in call order.
class FailRecorder : public ferrox_test::Probe {
 public:
  STDMETHODIMP Fail(LONG code) override {
    std::lock_guard<std::mutex> lock(mu);
    codes.push_back(code);
    return S_OK;
  }
  std::vector<LONG> Codes() {
    std::lock_guard<std::mutex> lock(mu);
    return codes;
  }
  std::mutex mu;
  std::vector<LONG> codes;
};

// The server's side of the telegram conversion for one real object.
class ServerWork : public CProxyStubWorkBase {
 public:
  ServerWork() = default;
  void KeyForObject(IUnknown* object, const IID&, uint32_t* flag, GUID* key) override {
    *flag = 0;
    *key = GUID{};
    if (auto* handle = dynamic_cast<RemoteHandle*>(object)) {
      *flag = 1;
      *key = handle->key;
    }
  }
  IUnknown* ObjectForKey(uint32_t flag, const GUID& key, const IID&) override {
    return flag == 0 ? new RemoteHandle(key) : nullptr;
  }
};

// A generic proxy whose connection is the test's own server.
class ScriptedProxy : public CGenericProxy {
 public:
  // What the server does with a call: answer it, stay silent, or answer
  // "busy" a number of times first.
  std::atomic<bool> silent{false};
  std::atomic<int> busy_answers{0};
  IUnknown* target = nullptr;      // the real object (not counted)
  CGenMuxConfig* server_config = nullptr;  // the server's model

  struct Seen {
    TelegramHeader header;
    std::string bytes;
  };
  std::vector<Seen> Telegrams() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  bool WaitForTelegrams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
  }
  const GUID& object_id() const { return object_id_; }

  bool Send(const void* data, size_t length, bool) override {
    if (!IsConnected()) return false;
    Seen s;
    s.bytes.assign(static_cast<const char*>(data), length);
    ReadTelegramHeader(data, length, &s.header);
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(s);
    }
    changed_.notify_all();
    const TelegramHeader& h = s.header;
    if (silent || (h.kind & kKindReply) || h.kind == kKindRelease || h.kind == kKindHello) return true;
    TelegramHeader answer = h;
    answer.kind = kKindReply;
    answer.param_count = 0;
    std::string reply;
    if (busy_answers > 0) {
      --busy_answers;
      answer.result = static_cast<HRESULT>(0x800706BB);
      reply = BuildHeaderTelegram(answer);
    } else if (h.kind == kKindQueryInterface) {
      IID asked{};
      ReadQueryInterfaceTelegram(data, length, &answer, &asked);
      void* object = nullptr;
      answer.kind = kKindReply;
      answer.result = target->QueryInterface(asked, &object);
      if (object) static_cast<IUnknown*>(object)->Release();
      answer.object_id = object_id_;
      reply = BuildHeaderTelegram(answer);
    } else {
      CFunctionData* frame = nullptr;
      auto* work = new ServerWork();
      if (!work->PrepareInParams(static_cast<const uint8_t*>(data), length, server_config, &frame, 0)) {
        answer.result = E_NOINTERFACE;
        reply = BuildHeaderTelegram(answer);
      } else {
        static_cast<CGenCallFunctionData*>(frame)->InvokeOn(target);
        EXPECT_TRUE(work->BuildTelegram(&reply, frame, false));
        TelegramHeader r;
        ReadTelegramHeader(reply.data(), reply.size(), &r);
        answer.result = r.result;
        answer.param_count = r.param_count;
        answer.object_id = object_id_;
        WriteTelegramHeader(&reply, answer);
      }
      if (frame) frame->Release();
      work->Release();
    }
    // The reply comes back on the sending thread, as a layer's callback
    // would deliver it on its own.
    if (!(h.kind & 0x20) && h.request_id != GUID{}) DeliverReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    return true;
  }

 protected:
  HRESULT InitRpcClient() override {
    SetConnected(true);
    return S_OK;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  GUID object_id_{0x5E5E0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
};

}  // namespace proxy_test
