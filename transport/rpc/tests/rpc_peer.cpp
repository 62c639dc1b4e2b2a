#include "transport/rpc/tests/rpc_peer.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/wait.h"
#include "transport/pal_provider.h"
#include "transport/rpc/pal_rpc_interface.h"
#include "transport/rpc/telegram_forms.h"

namespace rpc_test {

using namespace std::chrono_literals;

std::vector<unsigned char> Message(size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  unsigned x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  if (size >= 32) {
    bytes[0] = 0x20;
    bytes[1] = 0x10;
    bytes[2] = 32;
    bytes[3] = 0;
    bytes[30] = 0x10;
    bytes[31] = 0;
  }
  return bytes;
}

unsigned Hash(const void* data, size_t length) {
  unsigned h = 2166136261u;
  for (size_t i = 0; i < length; ++i)
    h = (h ^ static_cast<const unsigned char*>(data)[i]) * 16777619u;
  return h;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace rpc_test

// ---- the child ----------------------------------------------------------------

namespace {

using rpc_test::Hash;
using rpc_test::Message;
using namespace std::chrono_literals;

std::mutex g_say;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_say);
  zyl::test::ChildSay(line);
}

struct Pal {
  PFN_PAL_Listen Listen;
  PFN_PAL_StopListen StopListen;
  PFN_PAL_ServerSend ServerSend;
  PFN_PAL_ServerGetConnectionInfo ServerGetConnectionInfo;
  PFN_PAL_Connect Connect;
  PFN_PAL_Disconnect Disconnect;
  PFN_PAL_Send Send;
  PFN_PAL_GetConnectionInfo GetConnectionInfo;
} g_pal{};

std::atomic<int> g_refuse{0};
HANDLE g_release = nullptr;
std::atomic<bool> g_hang{false};

void* Alloc(DWORD size) { return ::malloc(size); }
void Free(void* p) { ::free(p); }

HRESULT ServerEvents(ULONG64, DWORD id, DWORD event, void* data, DWORD length, ULONG64) {
  Say("event server " + std::to_string(id) + " " + std::to_string(event) + " " +
      std::to_string(length) + " " + std::to_string(data ? Hash(data, length) : 0));
  if (event == PAL_SERVER_DATA && g_refuse.load() > 0) {
    --g_refuse;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT ClientEvents(ULONG64 handle, DWORD event, void* data, DWORD length, ULONG64) {
  Say("event client " + std::to_string(handle) + " " + std::to_string(event) + " " +
      std::to_string(length) + " " + std::to_string(data ? Hash(data, length) : 0));
  if (event == PAL_DATA && g_hang.load()) WaitForSingleObject(g_release, 30000);
  return S_OK;
}

template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn* target) {
  *target = reinterpret_cast<Fn>(GetProcAddress(module, name));
  return *target != nullptr;
}

std::u16string Wide(const std::string& s) { return zyl::platform::Utf8ToUtf16Lossy(s); }

std::string Text(const VARIANT& v) {
  if (v.vt == VT_I4) return std::to_string(v.lVal);
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return "-";
  const std::string text =
      zyl::platform::Utf16ToUtf8Lossy(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
  return text.empty() ? "<empty>" : text;
}

void* Copy(size_t size, unsigned seed) {
  const auto bytes = Message(size, seed);
  void* p = ::malloc(size == 0 ? 1 : size);
  std::memcpy(p, bytes.data(), size);
  return p;
}

// ---- raw client: the interface spoken directly ----

struct RawConnection {
  RPC_BINDING_HANDLE binding = nullptr;
  palrpc::RpcHandleRecord record{};
  palrpc::PCONTEXT_HANDLE_TYPE context = nullptr;
  USHORT id = palrpc::kNoClient;
  std::thread listener;
  HANDLE listen_answer = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> listen_ok{-1};
};
std::mutex g_raw_lock;
std::map<ULONG, RawConnection*> g_raw;  // by record word 1
RawConnection* g_raw_listening = nullptr;

RPC_BINDING_HANDLE MakeBinding(const std::string& address, const std::string& port) {
  std::u16string text =
      Wide("f7529914-2a57-4c7a-9b18-614be73c9276@ncacn_ip_tcp:" + address + "[" + port + "]");
  RPC_BINDING_HANDLE binding = nullptr;
  RpcBindingFromStringBindingW(text.data(), &binding);
  return binding;
}

}  // namespace

namespace palrpc {
void* MIDL_user_allocate(size_t size) { return ::malloc(size == 0 ? 1 : size); }
void MIDL_user_free(void* p) { ::free(p); }
namespace client {
RPC_BINDING_HANDLE RpcHandleRecord_bind(RpcHandleRecord record) {
  std::lock_guard<std::mutex> lock(g_raw_lock);
  auto it = g_raw.find(record.word1);
  return it == g_raw.end() ? nullptr : it->second->binding;
}
void RpcHandleRecord_unbind(RpcHandleRecord, RPC_BINDING_HANDLE) {}
error_status_t RPC_ByteStreamToClient(ULONG mode, RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer) {
  if (answer) *answer = nullptr;
  const size_t length = message ? message->Length : 0;
  Say("event raw " + std::to_string(header != nullptr ? 1 : 0) + " " + std::to_string(length) +
      " " + std::to_string(message && message->Data ? Hash(message->Data, length) : 0) + " " +
      std::to_string(mode));
  return 0;
}
error_status_t RPC_Listen_ok() {
  if (g_raw_listening) {
    g_raw_listening->listen_ok = 1;
    SetEvent(g_raw_listening->listen_answer);
  }
  return 0;
}
error_status_t RPC_Listen_failed() {
  if (g_raw_listening) {
    g_raw_listening->listen_ok = 0;
    SetEvent(g_raw_listening->listen_answer);
  }
  return 0;
}
error_status_t RPC_Listen_stop() { return 0; }
}  // namespace client
}  // namespace palrpc

namespace {

std::string Status(const std::function<error_status_t()>& call) {
  try {
    return std::to_string(call());
  } catch (const palrpc::RpcException& e) {
    return "exception " + std::to_string(e.code);
  }
}

void RawCommand(std::istringstream& in) {
  std::string what;
  in >> what;
  if (what == "connect") {
    // raw connect <address> <port> <listen 0|1>
    std::string address, port;
    int listen = 1;
    in >> address >> port >> listen;
    auto* raw = new RawConnection;
    raw->binding = MakeBinding(address, port);
    static ULONG next = 1;
    raw->record.word1 = next++;
    {
      std::lock_guard<std::mutex> lock(g_raw_lock);
      g_raw[raw->record.word1] = raw;
    }
    const std::string status =
        Status([&] { return palrpc::client::RPC_Connect(&raw->record, &raw->context, &raw->id); });
    Say("raw " + status + " " + std::to_string(raw->id) + " " + std::to_string(raw->record.word1));
    if (listen != 0 && status == "0") {
      raw->listener = std::thread([raw] {
        g_raw_listening = raw;
        std::u16string s[5] = {palrpc::kObjectUuid, u"ncacn_ip_tcp", u"", u"", u""};
        palrpc::RpcBindStrings strings{s[0].data(), s[1].data(), s[2].data(), s[3].data(),
                                       s[4].data()};
        const std::string status = Status([&] {
          return palrpc::client::RPC_ClientListen(&raw->record, &strings, &raw->context, raw->id,
                                                  u"RAWPEER", 0x0100007Fu);
        });
        Say("rawlistenend " + status);
      });
      WaitForSingleObject(raw->listen_answer, 20000);
      Say("rawlisten " + std::to_string(raw->listen_ok.load()));
    }
  } else if (what == "send") {
    // raw send <record> <client id> <size> <seed> <old 0|1>
    ULONG record = 0;
    unsigned id = 0, seed = 0, old = 0;
    size_t size = 0;
    in >> record >> id >> size >> seed >> old;
    RawConnection* raw = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_raw_lock);
      raw = g_raw.count(record) ? g_raw[record] : nullptr;
    }
    if (raw == nullptr) {
      Say("rawsent none");
      return;
    }
    auto bytes = Message(size, seed);
    palrpc::RpcOldHeader header{};
    std::vector<BYTE> stream(bytes.begin(), bytes.end());
    if (old != 0)
      rpcpal::ToOldForm(bytes.data(), static_cast<DWORD>(bytes.size()), &header, &stream);
    palrpc::RpcByteStream message{static_cast<ULONG>(stream.size()), stream.data()};
    palrpc::RpcByteStream* answer = nullptr;
    const std::string status = Status([&] {
      return palrpc::client::RPC_ByteStreamToServer(&raw->record, static_cast<USHORT>(id), 1,
                                                    old ? &header : nullptr, &message, &answer);
    });
    palrpc::FreeStream(answer);
    Say("rawsent " + status + " " + std::to_string(Hash(bytes.data(), bytes.size())));
  } else if (what == "disconnect") {
    ULONG record = 0;
    unsigned id = 0;
    in >> record >> id;
    RawConnection* raw = g_raw.count(record) ? g_raw[record] : nullptr;
    if (raw == nullptr) {
      Say("rawdc none");
      return;
    }
    Say("rawdc " + Status([&] {
          return palrpc::client::RPC_Disconnect(&raw->record, static_cast<USHORT>(id));
        }));
  } else if (what == "shutdown" || what == "noop") {
    std::string address, port;
    in >> address >> port;
    palrpc::client::g_implicit_binding = MakeBinding(address, port);
    const std::string status = Status([&] {
      return what == "shutdown" ? palrpc::client::RPC_Shutdown() : palrpc::client::RPC_Noop();
    });
    RpcBindingFree(&palrpc::client::g_implicit_binding);
    Say("raw" + what + " " + status);
  }
}

}  // namespace

ZYL_CHILD(rpc_peer) {
  g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HMODULE varrow = LoadLibraryW(u"Varrow_x64.dll");
  HMODULE trevick = LoadLibraryW(u"Trevick_x64.dll");
  HMODULE plonder = LoadLibraryW(u"Plonder_x64.dll");
  if (varrow == nullptr || trevick == nullptr || plonder == nullptr) {
    Say("load failed");
    return 2;
  }
  bool ok = Bind(varrow, "PAL_Listen", &g_pal.Listen) &&
            Bind(varrow, "PAL_StopListen", &g_pal.StopListen) &&
            Bind(varrow, "PAL_ServerSend", &g_pal.ServerSend) &&
            Bind(varrow, "PAL_ServerGetConnectionInfo", &g_pal.ServerGetConnectionInfo) &&
            Bind(trevick, "PAL_Connect", &g_pal.Connect) &&
            Bind(trevick, "PAL_Disconnect", &g_pal.Disconnect) &&
            Bind(trevick, "PAL_Send", &g_pal.Send) &&
            Bind(trevick, "PAL_GetConnectionInfo", &g_pal.GetConnectionInfo);
  if (!ok) {
    Say("bind failed");
    return 2;
  }
  Say("ready");
  ULONG64 listen = 0;
  std::vector<std::thread> async;
  while (auto line = zyl::test::ChildHear(120s)) {
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "set") {
      // set <server|client> <name> <value>
      std::string side, name;
      DWORD value = 0;
      in >> side >> name >> value;
      const WCHAR* key = side == "server" ? u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\CONFIG"
                                          : u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG";
      const std::u16string n = Wide(name);
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, n.c_str(), REG_DWORD, &value, sizeof value);
      Say("ok");
    } else if (cmd == "monitor") {
      // Waits until the monitor of this computer serves.
      Say(zyl::test::WaitUntil([] { return vigrem::test::MonitorServing(); }, 30s) ? "monitor ok"
                                                                                  : "monitor none");
    } else if (cmd == "listen") {
      std::string port;
      in >> port;
      const std::u16string p = Wide(port);
      const HRESULT hr =
          g_pal.Listen(port == "-" ? nullptr : p.c_str(), &ServerEvents, &Alloc, &Free, 0, &listen);
      Say("ok " + std::to_string(hr));
    } else if (cmd == "stoplisten") {
      Say("ok " + std::to_string(g_pal.StopListen(listen)));
    } else if (cmd == "refuse") {
      int n = 0;
      in >> n;
      g_refuse = n;
      Say("ok");
    } else if (cmd == "hang") {
      g_hang = true;
      ResetEvent(g_release);
      Say("ok");
    } else if (cmd == "release") {
      g_hang = false;
      SetEvent(g_release);
      Say("ok");
    } else if (cmd == "connect") {
      std::string name, port;
      in >> name >> port;
      ULONG64 handle = 0;
      const std::u16string n = Wide(name), p = Wide(port);
      const HRESULT hr = g_pal.Connect(n.c_str(), port == "-" ? nullptr : p.c_str(), &ClientEvents,
                                       &Alloc, &Free, 0, &handle);
      Say("handle " + std::to_string(handle) + " " + std::to_string(hr));
    } else if (cmd == "send" || cmd == "ssend" || cmd == "assend") {
      ULONG64 id = 0;
      size_t size = 0;
      unsigned seed = 0;
      in >> id >> size >> seed;
      auto run = [=] {
        void* data = Copy(size, seed);
        const HRESULT hr = cmd == "send" ? g_pal.Send(id, data, static_cast<DWORD>(size))
                                         : g_pal.ServerSend(listen, static_cast<DWORD>(id), data,
                                                            static_cast<DWORD>(size));
        const auto bytes = Message(size, seed);
        Say(std::string(cmd == "assend" ? "asent " : "sent ") +
            std::to_string(static_cast<unsigned>(hr)) + " " +
            std::to_string(Hash(bytes.data(), size)));
      };
      if (cmd == "assend")
        async.emplace_back(run);
      else
        run();
    } else if (cmd == "sinfo" || cmd == "cinfo") {
      ULONG64 id = 0;
      DWORD code = 0;
      in >> id >> code;
      VARIANT v;
      VariantInit(&v);
      const HRESULT hr =
          cmd == "sinfo" ? g_pal.ServerGetConnectionInfo(listen, static_cast<DWORD>(id), code, &v)
                         : g_pal.GetConnectionInfo(id, code, &v);
      Say("info " + std::to_string(static_cast<unsigned>(hr)) + " " + Text(v));
      VariantClear(&v);
    } else if (cmd == "disconnect") {
      ULONG64 handle = 0;
      in >> handle;
      Say("ok " + std::to_string(static_cast<unsigned>(g_pal.Disconnect(handle))));
    } else if (cmd == "raw") {
      RawCommand(in);
    }
  }
  SetEvent(g_release);
  for (auto& t : async) t.join();
  // Raw listen threads and provider threads end with the process.
  _exit(0);
}
