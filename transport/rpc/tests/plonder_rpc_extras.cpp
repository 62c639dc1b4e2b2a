// The two functions of the ping library that only the RPC client provider
// uses, added to the TCP tests' ping stand-in for the RPC tests: name
// resolution through the stand-in's table and this computer's name and
// first non-loopback IPv4 address (127.0.0.1 when it has none).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" HRESULT ResolveNameSecure(BSTR name, DWORD* address);

DOUBLE_EXPORT HRESULT ResolveName(const WCHAR* name, DWORD* address) {
  if (name == nullptr || address == nullptr) return E_POINTER;
  BSTR text = SysAllocString(name);
  const HRESULT hr = ResolveNameSecure(text, address);
  SysFreeString(text);
  return hr;
}

DOUBLE_EXPORT HRESULT GetHost(BSTR* name, DWORD* address) {
  if (name == nullptr) return E_POINTER;
  WCHAR own[64] = {};
  DWORD size = 64;
  if (!GetComputerNameW(own, &size)) {
    *name = nullptr;
    if (address != nullptr) *address = 0;
    return HRESULT_FROM_WIN32(GetLastError());
  }
  *name = SysAllocString(own);
  DWORD found = htonl(INADDR_LOOPBACK);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      const DWORD a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      if ((ntohl(a) >> 24) != 127) {
        found = a;
        break;
      }
    }
    freeifaddrs(list);
  }
  if (address != nullptr) *address = found;
  return S_OK;
}
