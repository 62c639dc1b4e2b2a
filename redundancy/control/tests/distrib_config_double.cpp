// A test double of the distribution configuration DistribConfig, as an
// in-process server library that the program under test loads. Never
// shipped.
//
// IDistConfAdmin::GetRedundantHosts answers what the test wrote to
// HKLM\Software\ZylTest\DistribConfigDouble: "Hosts" (REG_MULTI_SZ: first
// host, second host, first host, ... one pair after the other) as the
// two-dimensional table of VARIANTs the real one answers; "Answer"
// (REG_DWORD) 1 fails the call with E_FAIL, 2 answers a BSTR in place of
// the table, 3 answers a table of one column. Every other method answers
// E_NOTIMPL.
#include <string>
#include <vector>

#include "distconfig.h"
#include "platform/base/errors.h"
#include "platform/comkit/inproc_server.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"

namespace {

constexpr const WCHAR* kKey = u"Software\\ZylTest\\DistribConfigDouble";

std::vector<std::u16string> ReadHosts() {
  std::vector<std::u16string> hosts;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"Hosts", RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return hosts;
  std::u16string buffer(size / sizeof(WCHAR) + 1, u'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"Hosts", RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(),
                   &size) != ERROR_SUCCESS)
    return hosts;
  for (size_t at = 0; at < buffer.size() && buffer[at] != 0;) {
    std::u16string one(buffer.c_str() + at);
    at += one.size() + 1;
    hosts.push_back(one);
  }
  return hosts;
}

DWORD ReadAnswer() {
  DWORD answer = 0, size = sizeof answer;
  RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"Answer", RRF_RT_REG_DWORD, nullptr, &answer, &size);
  return answer;
}

#define DOUBLE_NOTIMPL(signature) \
  STDMETHODIMP signature override { return E_NOTIMPL; }

class DistribConfigDouble : public zyl::com::ObjectRoot, public IDistConfAdmin {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IDistConfAdmin>>;

  STDMETHODIMP GetRedundantHosts(VARIANT* hosts) override {
    if (hosts == nullptr) return E_POINTER;
    VariantInit(hosts);
    const DWORD answer = ReadAnswer();
    if (answer == 1) return E_FAIL;
    std::vector<std::u16string> names = ReadHosts();
    if (answer == 2) {
      hosts->vt = VT_BSTR;
      hosts->bstrVal = SysAllocString(names.empty() ? u"" : names[0].c_str());
      return S_OK;
    }
    const ULONG columns = answer == 3 ? 1 : 2;
    const ULONG rows = static_cast<ULONG>(names.size() / 2);
    SAFEARRAYBOUND bounds[2] = {{rows, 0}, {columns, 0}};
    SAFEARRAY* table = SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (table == nullptr) return E_OUTOFMEMORY;
    for (LONG row = 0; row < static_cast<LONG>(rows); ++row) {
      for (LONG col = 0; col < static_cast<LONG>(columns); ++col) {
        LONG index[2] = {row, col};
        VARIANT host;
        host.vt = VT_BSTR;
        host.bstrVal = SysAllocString(names[static_cast<size_t>(row * 2 + col)].c_str());
        SafeArrayPutElement(table, index, &host);
        VariantClear(&host);
      }
    }
    hosts->vt = VT_ARRAY | VT_VARIANT;
    hosts->parray = table;
    return S_OK;
  }

  DOUBLE_NOTIMPL(AddServerType(BSTR))
  DOUBLE_NOTIMPL(RemoveServerType(BSTR))
  DOUBLE_NOTIMPL(GetServerTypes(VARIANT*))
  DOUBLE_NOTIMPL(GetSecondLevelServer(BSTR, VARIANT*))
  DOUBLE_NOTIMPL(WriteFirstLevelServer(BSTR, BSTR, BSTR, BSTR))
  DOUBLE_NOTIMPL(AddSecondLevelServer(BSTR, BSTR))
  DOUBLE_NOTIMPL(RemoveSecondLevelServer(BSTR, BSTR))
  DOUBLE_NOTIMPL(RemoveAllSecondLevelServer(BSTR))
  DOUBLE_NOTIMPL(ReadFirstLevelServer(BSTR, BSTR*, BSTR*, BSTR*))
  DOUBLE_NOTIMPL(AddRedundantHost(BSTR, BSTR))
  DOUBLE_NOTIMPL(RemoveRedundantHost(BSTR))
  DOUBLE_NOTIMPL(RemoveAllRedundantHosts())
  DOUBLE_NOTIMPL(GetServerPrefixes(BSTR, VARIANT*))
  DOUBLE_NOTIMPL(AddServerPrefix(BSTR, BSTR, BSTR))
  DOUBLE_NOTIMPL(RemoveServerPrefix(BSTR, BSTR))
  DOUBLE_NOTIMPL(RemoveAllServerPrefixes(BSTR))
  DOUBLE_NOTIMPL(AddServerHost(BSTR, BSTR))
  DOUBLE_NOTIMPL(RemoveServerHost(BSTR))
  DOUBLE_NOTIMPL(RemoveAllServerHost())
  DOUBLE_NOTIMPL(GetServerHost(VARIANT*))
  DOUBLE_NOTIMPL(AddDistHost(BSTR))
  DOUBLE_NOTIMPL(RemoveDistHost(BSTR))
  DOUBLE_NOTIMPL(RemoveAllDistHosts())
  DOUBLE_NOTIMPL(GetDistHosts(VARIANT*))
  DOUBLE_NOTIMPL(Merge(IUnknown*))
  DOUBLE_NOTIMPL(LookupDefaultServer(BSTR, BSTR*, BSTR*, BSTR*))
};

const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<DistribConfigDouble>({.clsid = &CLSID_DistribConfig,
                                                  .description = u"DistribConfig test double",
                                                  .threading_model = u"Both"}),
};

zyl::com::InprocServer g_server(kClasses);

}  // namespace

ZYL_COM_INPROC_SERVER_EXPORTS(g_server)
