// CAdapterInfo: the choice of the adapter that carries the discovery.
#include <string>
#include <vector>

#include "common/registry_util.h"
#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/net/ip_adapters.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace zyl::discovery {
namespace {

std::u16string Upper(std::u16string text) {
  for (WCHAR& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
  return text;
}

bool IsAlnum(WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Every character that is neither letter nor digit becomes ":".
std::u16string ColonForm(const WCHAR* mac) {
  std::u16string text = mac ? mac : u"";
  for (WCHAR& c : text)
    if (!IsAlnum(c)) c = u':';
  return text;
}

// The MAC texts ("%02X" pairs joined by ":") of this computer's adapters.
std::vector<std::u16string> LocalMacs() {
  std::vector<std::u16string> macs;
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return macs;
  std::vector<BYTE> buffer(size);
  auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
  if (GetAdaptersInfo(info, &size) != ERROR_SUCCESS) return macs;
  for (; info; info = info->Next) {
    std::u16string mac;
    for (UINT i = 0; i < info->AddressLength && i < MAX_ADAPTER_ADDRESS_LENGTH; ++i) {
      WCHAR pair[4];
      _snwprintf(pair, 4, u"%02X", static_cast<unsigned>(info->Address[i]));
      if (i) mac += u':';
      mac += pair;
    }
    macs.push_back(mac);
  }
  return macs;
}

bool IsLocalMac(const std::vector<std::u16string>& macs, const std::u16string& mac) {
  for (const std::u16string& local : macs)
    if (Upper(local) == Upper(mac)) return true;
  return false;
}

}  // namespace

struct CAdapterInfo {
  static HRESULT SetNetworkAdapter(const WCHAR* mac);
};

HRESULT CAdapterInfo::SetNetworkAdapter(const WCHAR* mac) {
  const std::u16string copy = ColonForm(mac);
  if (copy.empty() || !IsLocalMac(LocalMacs(), copy)) {
    Trace(kTypeWarning, 8, u"CAdapterInfo::SetNetworkAdapter - adapter %ls not in adapter list!", copy.c_str());
    return E_INVALIDARG;
  }
  Text current;
  if (SUCCEEDED(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"LocalMAC", current.out())) &&
      isSameMacAddress(current.get(), copy.c_str())) {
    Trace(kTypeWarning, 8, u"CAdapterInfo::SetNetworkAdapter - adapter %ls equal with current adapter", copy.c_str());
    return S_FALSE;
  }
  Text request(formatBSTR(u"<NewSettings><MAC>%ls</MAC><Restart>1</Restart></NewSettings>", copy.c_str()));
  return talkByString(request.get(), nullptr);
}

}  // namespace zyl::discovery

using zyl::discovery::CAdapterInfo;

extern "C" {

HRESULT odi_getNetworkAdapter(WCHAR* buffer, DWORD size) {
  return zyl::CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, zyl::discovery::kDiscoveryKey, u"LocalMAC", buffer, size);
}
HRESULT odi_setNetworkAdapter(const WCHAR* mac) { return CAdapterInfo::SetNetworkAdapter(mac); }

}  // extern "C"
