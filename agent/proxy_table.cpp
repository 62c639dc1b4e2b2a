#include "agent/proxy_table.h"

#include <vector>

#include "agent/agent_helpers.h"
#include "platform/registry/registry_api.h"

namespace zyl::agent {

namespace {

constexpr DWORD kMaxListChars = 4096;

}  // namespace

std::u16string ReadMulticastProxy() {
  std::vector<WCHAR> text(kMaxListChars + 1, 0);
  DWORD size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"MulticastProxy", RRF_RT_REG_SZ, nullptr,
                   text.data(), &size) != ERROR_SUCCESS) {
    text[0] = 0;
  }
  return text.data();
}

DWORD CProxyTable::Lookup(const WCHAR* text) const {
  if (text == nullptr) return kProxyAddressNone;
  return m_resolver.LookupProxyAddress(text);
}

bool CProxyTable::IsProxy(DWORD address) const {
  if (address == kProxyAddressNone) return false;
  for (const auto& entry : CProxyResolver::SplitList(List())) {
    if (m_resolver.LookupProxyAddress(entry) == address) return true;
  }
  return false;
}

}  // namespace zyl::agent
