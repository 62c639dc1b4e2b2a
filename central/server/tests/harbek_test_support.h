// Registry set-up shared by the server's tests.
#pragma once

#include <string>

#include "central/server/pal_wrapper.h"
#include "platform/registry/registry_api.h"

namespace harbek_test {

inline LSTATUS SetText(const std::u16string& key, const WCHAR* name, const std::u16string& value) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

inline LSTATUS SetNumber(const std::u16string& key, const WCHAR* name, DWORD value) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value);
}

// The protocol key of `id` naming a library and a protocol; an empty text
// leaves the value out. The endpoint is "p<id>" unless given.
inline void SetProtocol(uint16_t id, const std::u16string& library, const std::u16string& name,
                        const std::u16string& endpoint = u"*") {
  const std::u16string key = HarbekPALWrapper::ProtocolKey(id);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  if (!library.empty()) SetText(key, u"ServerDLL64", library);
  if (!name.empty()) SetText(key, u"Name", name);
  std::u16string used = endpoint == u"*" ? u"p" + std::u16string(1, u'0' + id) : endpoint;
  if (endpoint != u"-") SetText(key, u"UsedEndpoint", used);
}

// The four fixed protocols on the fake provider.
inline void SetFakeProtocols() {
  SetProtocol(0, u"HarbekFakePal_x64.dll", u"RPC");
  SetProtocol(1, u"HarbekFakePal_x64.dll", u"TCP");
  SetProtocol(2, u"HarbekFakePal_x64.dll", u"HTTP");
  SetProtocol(3, u"HarbekFakePal_x64.dll", u"SHM");
}

}  // namespace harbek_test
