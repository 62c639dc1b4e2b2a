// A stand-in for the ping server library, for the provider's tests only: it
// serves the functions the provider binds by name, resolves dotted addresses,
// "localhost" and names the test registers, and answers pings from a table
// the test controls or, for addresses not in the table, with a real probe (a
// TCP connect to port 9: an answer or a refusal means the host is there).
// Adapter reports are delivered on a thread of the double, as the real
// server does. Built into a test-only library directory as libPlonder.so.
// It serves the tests that report adapters of their own choosing or name
// other computers; pings across computers are tested with the real library
// (ping_host_test.cpp).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <arpa/inet.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

using AdapterCallback = HRESULT (*)(void*, DWORD, ULONG_PTR, const WCHAR*, const WCHAR*, ULONG64);

namespace {

struct Registration {
  AdapterCallback callback;
  ULONG64 context;
};
struct Adapter {
  std::u16string id;
  std::u16string address;
  bool product = true;
};

std::mutex g_lock;
std::vector<Registration*> g_registrations;
std::vector<Adapter> g_adapters;
std::map<std::u16string, DWORD> g_names;
std::map<DWORD, HRESULT> g_ping_table;
std::map<DWORD, int> g_ping_calls;  // 0: all addresses

std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

bool Probe(DWORD address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9);
  peer.sin_addr.s_addr = address;
  bool alive = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0) {
    alive = true;
  } else if (errno == ECONNREFUSED) {
    alive = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1) {
      int error = 0;
      socklen_t length = sizeof(error);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      alive = error == 0 || error == ECONNREFUSED;
    }
  }
  ::close(fd);
  return alive;
}

void Report(const std::vector<Registration*>& targets, const Adapter& adapter) {
  std::thread([&] {
    for (Registration* r : targets)
      r->callback(r, 1, 0, adapter.id.c_str(), adapter.address.c_str(), r->context);
  }).join();
}

}  // namespace

DOUBLE_EXPORT HRESULT RegisterAdapterCallback(AdapterCallback callback, ULONG64 context,
                                              void** registration) {
  if (callback == nullptr || registration == nullptr) return E_POINTER;
  auto* r = new Registration{callback, context};
  std::vector<Adapter> adapters;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_registrations.push_back(r);
    adapters = g_adapters;
  }
  for (const Adapter& adapter : adapters) Report({r}, adapter);
  *registration = r;
  return S_OK;
}

DOUBLE_EXPORT HRESULT UnregisterAdapterCallback(void* registration) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto it = g_registrations.begin(); it != g_registrations.end(); ++it) {
    if (*it == registration) {
      delete *it;
      g_registrations.erase(it);
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

DOUBLE_EXPORT DWORD IsZylAdapter(const WCHAR* adapter_id) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (const Adapter& adapter : g_adapters)
    if (adapter_id != nullptr && adapter.id == adapter_id) return adapter.product ? 0 : 1;
  return 1;
}

DOUBLE_EXPORT HRESULT ResolveNameSecure(BSTR name, DWORD* address) {
  if (name == nullptr || address == nullptr) return E_POINTER;
  const std::u16string text(name, SysStringLen(name));
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_names.find(Upper(text));
    if (it != g_names.end()) {
      *address = it->second;
      return S_OK;
    }
  }
  if (Upper(text) == u"LOCALHOST") {
    *address = htonl(INADDR_LOOPBACK);
    return S_OK;
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, zyl::platform::Utf16ToUtf8Lossy(text).c_str(), &parsed) == 1) {
    *address = parsed.s_addr;
    return S_OK;
  }
  return HRESULT_FROM_WIN32(11001);
}

DOUBLE_EXPORT HRESULT ResolveIPSecure(DWORD address, BSTR* name) {
  if (name == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto& entry : g_names) {
    if (entry.second == address) {
      *name = SysAllocStringLen(entry.first.data(), static_cast<UINT>(entry.first.size()));
      return S_OK;
    }
  }
  if (address == htonl(INADDR_LOOPBACK)) {
    *name = SysAllocString(u"localhost");
    return S_OK;
  }
  return HRESULT_FROM_WIN32(11001);
}

DOUBLE_EXPORT HRESULT Cache_PingByIP(DWORD address) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    ++g_ping_calls[0];
    ++g_ping_calls[address];
    auto it = g_ping_table.find(address);
    if (it != g_ping_table.end()) return it->second;
  }
  return Probe(address) ? S_OK : HRESULT_FROM_WIN32(11010);
}

DOUBLE_EXPORT HRESULT Cache_PingByName(const WCHAR*) { return E_NOTIMPL; }
DOUBLE_EXPORT HRESULT Cache_PingByNameSecure(const WCHAR*) { return E_NOTIMPL; }

// ---- controls for the tests ----

DOUBLE_EXPORT void PlonderDouble_AddHost(const WCHAR* name, DWORD address) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_names[Upper(name)] = address;
}

DOUBLE_EXPORT void PlonderDouble_SetPing(DWORD address, HRESULT result) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_ping_table[address] = result;
}

DOUBLE_EXPORT void PlonderDouble_ClearPing(DWORD address) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_ping_table.erase(address);
}

// Reports an adapter (new or changed) to every registration, on a thread of
// the stand-in, and returns when all were told.
DOUBLE_EXPORT void PlonderDouble_ReportAdapter(const WCHAR* id, const WCHAR* address, BOOL product) {
  std::vector<Registration*> targets;
  Adapter adapter{id, address, product != FALSE};
  {
    std::lock_guard<std::mutex> lock(g_lock);
    bool known = false;
    for (Adapter& a : g_adapters) {
      if (a.id == adapter.id) {
        a = adapter;
        known = true;
      }
    }
    if (!known) g_adapters.push_back(adapter);
    targets = g_registrations;
  }
  Report(targets, adapter);
}

DOUBLE_EXPORT void PlonderDouble_ForgetAdapters() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_adapters.clear();
}

// Pings asked for `address` so far (0: for any address).
DOUBLE_EXPORT int PlonderDouble_PingCalls(DWORD address) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_ping_calls[address];
}
