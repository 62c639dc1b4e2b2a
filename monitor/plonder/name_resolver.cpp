/*
 * Translates between computer names and IPv4 addresses by asking local knowledge first and the
 * platform last, stopping at the first source that answers. Both directions share the helper for
 * this computer's own name and the discovery lookup; the platform lookups run only when those have
 * no answer and the caller did not ask for secure. Results are built in locals and handed out at
 * the end, so a failed call leaves the caller's address or buffer as it was. The own name is the
 * one thing kept between calls.
 */
#include "monitor/plonder/name_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "monitor/plonder/plonder_trace.h"
#include "monitor/plonder/resolver_block.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/net/winsock.h"
#include "platform/registry/computer_name.h"

namespace plonder {
namespace {

constexpr DWORD kLoopback = 0x0100007F;  // 127.0.0.1, first octet lowest

// This computer's name, read once: it is fixed while the system runs (a new
// name takes effect at the next start), and reading it from the registry
// store costs more than a whole lookup in the cache.
std::u16string ComputerName() {
  static std::mutex lock;
  static std::u16string kept;
  std::lock_guard<std::mutex> guard(lock);
  // A failed read leaves the text empty, so the next call tries again; only a name that was really
  // read is kept.
  if (kept.empty()) {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(name, &size)) kept.assign(name, size);
  }
  return kept;
}

bool IsThisComputer(const std::u16string& name) {
  const std::u16string own = ComputerName();
  // While the own name cannot be read, no name counts as this computer.
  return !own.empty() && _wcsicmp(own.c_str(), name.c_str()) == 0;
}

bool DigitsAndDots(const std::u16string& text) {
  // Empty text is not taken for an address, so it goes down the name branch and ends there as host
  // not found.
  if (text.empty()) return false;
  for (char16_t c : text)
    if (c != u'.' && (c < u'0' || c > u'9')) return false;
  return true;
}

HRESULT LookUpName(const std::u16string& name, DWORD* address) {
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOW list = nullptr;
  const INT error = GetAddrInfoW(name.c_str(), nullptr, &hints, &list);
  if (error != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
  // Stands when the list holds no usable IPv4 entry. The first usable one replaces it, and its
  // address is copied out before the list is freed.
  HRESULT hr = HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND);
  for (PADDRINFOW entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_family != AF_INET ||
        entry->ai_addrlen < sizeof(sockaddr_in))
      continue;
    *address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    hr = S_OK;
    break;
  }
  FreeAddrInfoW(list);
  return hr;
}

HRESULT LookUpAddress(DWORD address, std::u16string* name) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD turns an address without a name into an error; otherwise its digits would come
  // back as if they were a name.
  const int error = getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host,
                                sizeof host, nullptr, 0, NI_NAMEREQD);
  if (error != 0) {
    // The EAI codes become Winsock codes, so that both platform lookups report failures in the
    // same family of HRESULT values.
    const DWORD code = error == EAI_AGAIN    ? WSATRY_AGAIN
                       : error == EAI_NONAME ? WSAHOST_NOT_FOUND
                                             : WSANO_RECOVERY;
    return HRESULT_FROM_WIN32(code);
  }
  *name = zyl::platform::Utf8ToUtf16Lossy(host);
  return S_OK;
}

}  // namespace

std::u16string DottedText(DWORD address) {
  // For example, 0x0501A8C0 holds the bytes C0, A8, 01 and 05 from the lowest up and gives
  // 192.168.1.5.
  return zyl::platform::FormatW(
      u"%d.%d.%d.%d", static_cast<int>(address & 0xFF), static_cast<int>((address >> 8) & 0xFF),
      static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 24) & 0xFF));
}

bool ParseDottedText(const std::u16string& text, DWORD* address) {
  DWORD result = 0;
  int parts = 0;
  size_t at = 0;
  while (parts < 4) {
    size_t digits = 0;
    DWORD value = 0;
    // Reading a fourth digit lets a part such as 1234 be refused as too long, while value stays at
    // or below 9999 and cannot overflow.
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9' && digits < 4) {
      value = value * 10 + static_cast<DWORD>(text[at] - u'0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    result |= value << (8 * parts);
    ++parts;
    if (parts < 4) {
      if (at >= text.size() || text[at] != u'.') return false;
      ++at;
    }
  }
  // Text left after the fourth part, as in 1.2.3.4.5, makes the whole text invalid.
  if (at != text.size()) return false;
  *address = result;
  return true;
}

HRESULT CNameResolver::resolveNameToIP(const WCHAR* name, DWORD* address, BSTR* dotted,
                                       bool secure) {
  if (name == nullptr || address == nullptr) return E_POINTER;
  std::u16string text(name);
  DWORD found = 0;
  HRESULT hr = S_OK;
  if (DigitsAndDots(text)) {
    if (!ParseDottedText(text, &found)) {
      Trace(kTypeWarning, kLevelResolve, u"CNameResolver::resolveNameToIP(%ls). Invalid IP", name);
      return E_INVALIDARG;
    }
  } else {
    // The replaced text then matches IsThisComputer and yields the loopback address. If the own
    // name cannot be read, the text becomes empty and fails as not found.
    if (_wcsicmp(text.c_str(), u"localhost") == 0) text = ComputerName();
    if (text.empty() || text.size() > kMaxName) {
      hr = HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND);
    } else if (IsThisComputer(text)) {
      found = kLoopback;
    } else if (SUCCEEDED(ResolverBlock().lookUp(text, &found)) && found != 0) {
      // Discovery knows the computer and its address. One that it knows
      // without an address is looked for like an unknown one: address 0
      // would send a caller's pings and connections to this computer.
    } else if (secure) {
      hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    } else {
      Trace(kTypeWarning, kLevelResolve,
            u"CNameResolver::resolveNameToIP(%ls). Discovery LookUp failed!", text.c_str());
      hr = LookUpName(text, &found);
      if (FAILED(hr))
        Trace(kTypeError, kLevelResolve,
              u"CNameResolver::resolveNameToIP(%ls). gethostbyname() failed!  hr(0x%x)",
              text.c_str(), static_cast<unsigned>(hr));
    }
    if (FAILED(hr)) return hr;
  }
  // The string is made before the address is stored, so running out of memory leaves the address
  // unset.
  if (dotted != nullptr) {
    const std::u16string dots = DottedText(found);
    *dotted = SysAllocStringLen(dots.data(), static_cast<UINT>(dots.size()));
    if (*dotted == nullptr) return E_OUTOFMEMORY;
  }
  *address = found;
  return S_OK;
}

HRESULT CNameResolver::resolveIPToName(DWORD address, WCHAR* buffer, DWORD capacity, bool secure) {
  if (buffer == nullptr || capacity == 0) return E_INVALIDARG;
  if (address == 0 || (address & 0xFF) == 0) {
    Trace(kTypeWarning, kLevelResolve, u"CNameResolver::resolveIPToName(0x%08x). Invalid IP",
          address);
    return E_INVALIDARG;
  }
  std::u16string name;
  // The whole 127.x.x.x range counts as this computer, not just 127.0.0.1.
  if ((address & 0xFF) == 127) {
    name = ComputerName();
    if (name.empty()) return HRESULT_FROM_WIN32(GetLastError());
  } else if (ResolverBlock().findName(address, &name)) {
    // The name that discovery knows for the address.
  } else if (secure) {
    return E_INVALIDARG;
  } else {
    Trace(kTypeWarning, kLevelResolve,
          u"CNameResolver::resolveIPToName(). Discovery LookUp failed!");
    const HRESULT hr = LookUpAddress(address, &name);
    if (FAILED(hr)) {
      Trace(kTypeWarning, kLevelResolve,
            u"CNameResolver::resolveIPToName(0x%08x) gethostbyaddr() failed!. hr(0x%x)", address,
            static_cast<unsigned>(hr));
      return hr;
    }
  }
  // The terminator needs a place too: with a capacity of 256, a name of 255 characters fits and
  // one of 256 does not.
  if (name.size() >= capacity) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

}  // namespace plonder
