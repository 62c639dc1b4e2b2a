#include "agent/proxy_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include "agent/agent_helpers.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"

namespace zyl::agent {

namespace {

constexpr DWORD kTraceLevel = 0x4000;

// The first IPv4 address of a computer name; HRESULT of the failure.
HRESULT ResolveName(const std::u16string& name, DWORD* address) {
  std::string narrow;
  if (!platform::Utf16ToUtf8(name, &narrow)) return E_INVALIDARG;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(narrow.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    return HRESULT_FROM_WIN32(error == EAI_NONAME ? 11001 /* WSAHOST_NOT_FOUND */
                                                  : 11002 /* WSATRY_AGAIN */);
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return S_OK;
}

}  // namespace

CProxyResolver::CProxyResolver()
    : m_stopEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_refreshEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_roundEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CProxyResolver::~CProxyResolver() {
  Stop();
  for (HANDLE event : {m_stopEvent, m_refreshEvent, m_roundEvent}) {
    if (event != nullptr) CloseHandle(event);
  }
}

std::vector<std::u16string> CProxyResolver::SplitList(const std::u16string& proxies) {
  std::vector<std::u16string> entries;
  size_t at = 0;
  while (at < proxies.size()) {
    const size_t start = proxies.find_first_not_of(u" ;", at);
    if (start == std::u16string::npos) break;
    const size_t end = proxies.find_first_of(u" ;", start);
    entries.push_back(proxies.substr(start, end == std::u16string::npos ? end : end - start));
    at = end == std::u16string::npos ? proxies.size() : end;
  }
  return entries;
}

HRESULT CProxyResolver::Start(const std::u16string& proxies) {
  if (m_stopEvent == nullptr || m_refreshEvent == nullptr || m_roundEvent == nullptr) {
    return E_OUTOFMEMORY;
  }
  bool has_name = false;
  DWORD ignored = 0;
  for (const auto& entry : SplitList(proxies)) has_name |= !TextToAddress(entry.c_str(), &ignored);
  SetList(proxies);
  if (!m_thread.joinable()) {
    ResetEvent(m_stopEvent);
    m_thread = std::thread([this] { Run(); });
  }
  ResetEvent(m_roundEvent);
  SetEvent(m_refreshEvent);
  // The first multicast should find the names resolved: wait (bounded) for
  // the round just asked for.
  if (has_name) WaitForSingleObject(m_roundEvent, kFirstResolutionMs);
  return S_OK;
}

void CProxyResolver::SetList(const std::u16string& proxies) {
  std::lock_guard<std::mutex> hold(m_proxyLock);
  m_proxies = proxies;
}

std::u16string CProxyResolver::List() const {
  std::lock_guard<std::mutex> hold(m_proxyLock);
  return m_proxies;
}

void CProxyResolver::Stop() {
  if (!m_thread.joinable()) return;
  SetEvent(m_stopEvent);
  m_thread.join();
}

DWORD CProxyResolver::LookupProxyAddress(const std::u16string& text) const {
  DWORD address = kProxyAddressNone;
  if (TextToAddress(text.c_str(), &address)) return address;
  std::lock_guard<std::mutex> hold(m_proxyLock);
  auto found = m_names.find(UpperAscii(text));
  return found == m_names.end() ? kProxyAddressNone : found->second;
}

unsigned CProxyResolver::Rounds() const {
  std::lock_guard<std::mutex> hold(m_proxyLock);
  return m_rounds;
}

void CProxyResolver::Run() {
  const HANDLE events[2] = {m_stopEvent, m_refreshEvent};
  for (;;) {
    bool empty;
    {
      std::lock_guard<std::mutex> hold(m_proxyLock);
      empty = SplitList(m_proxies).empty();
    }
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, empty ? INFINITE : kRefreshMs);
    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return;
    ResolveAll();
  }
}

void CProxyResolver::ResolveAll() {
  const std::u16string proxies = List();
  std::map<std::u16string, DWORD> names;
  DWORD address = 0;
  for (const auto& entry : SplitList(proxies)) {
    if (TextToAddress(entry.c_str(), &address)) continue;
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::ComuterNameToIp (%ls) - IP: INADDR_NONE ==> call "
                             u"gethhostbyname()",
                             entry.c_str());
    const HRESULT hr = ResolveName(entry, &address);
    if (FAILED(hr)) {
      QvDTraceHelper::logError(kTraceLevel,
                               u"OstrigComp::ComuterNameToIp (%ls). gethostbyname() failed!  "
                               u"hr(0x%x)",
                               entry.c_str(), static_cast<unsigned>(hr));
      continue;
    }
    names[UpperAscii(entry)] = address;
  }
  {
    std::lock_guard<std::mutex> hold(m_proxyLock);
    m_names.swap(names);
    ++m_rounds;
  }
  SetEvent(m_roundEvent);
}

}  // namespace zyl::agent
