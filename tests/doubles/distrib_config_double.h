// What every test double of the distribution configuration's IDistConfAdmin
// shares: the redundant-host table in the form the real one answers (a
// two-dimensional SAFEARRAY of BSTR VARIANTs, one row per pair), the faulty
// forms the tests feed to their readers, and E_NOTIMPL for every method no
// test needs. A double derives from DistribConfigAdminDouble and answers
// GetRedundantHosts through AnswerRedundantHosts. Never shipped.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "distconfig.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

namespace zyl::test {

enum class HostsAnswer { kTable, kNotAnArray, kOneColumn, kFailure };

using HostPairs = std::vector<std::pair<std::u16string, std::u16string>>;

// Fills `hosts` with `pairs` in the form `answer` names: the table, the
// first host as a BSTR in place of it, a table of the first column only, or
// E_FAIL.
inline HRESULT AnswerRedundantHosts(const HostPairs& pairs, HostsAnswer answer, VARIANT* hosts) {
  if (hosts == nullptr) return E_POINTER;
  VariantInit(hosts);
  if (answer == HostsAnswer::kFailure) return E_FAIL;
  if (answer == HostsAnswer::kNotAnArray) {
    hosts->vt = VT_BSTR;
    hosts->bstrVal = SysAllocString(pairs.empty() ? u"" : pairs.front().first.c_str());
    return S_OK;
  }
  const ULONG columns = answer == HostsAnswer::kOneColumn ? 1 : 2;
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(pairs.size()), 0}, {columns, 0}};
  SAFEARRAY* table = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (table == nullptr) return E_OUTOFMEMORY;
  for (LONG row = 0; row < static_cast<LONG>(pairs.size()); ++row) {
    for (LONG col = 0; col < static_cast<LONG>(columns); ++col) {
      LONG index[2] = {row, col};
      VARIANT host;
      host.vt = VT_BSTR;
      host.bstrVal = SysAllocString(col == 0 ? pairs[static_cast<size_t>(row)].first.c_str()
                                             : pairs[static_cast<size_t>(row)].second.c_str());
      SafeArrayPutElement(table, index, &host);
      VariantClear(&host);
    }
  }
  hosts->vt = VT_ARRAY | VT_VARIANT;
  hosts->parray = table;
  return S_OK;
}

#define ZYL_DISTCONF_NOTIMPL(signature) \
  STDMETHODIMP signature override { return E_NOTIMPL; }

class DistribConfigAdminDouble : public IDistConfAdmin {
 public:
  ZYL_DISTCONF_NOTIMPL(AddServerType(BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveServerType(BSTR))
  ZYL_DISTCONF_NOTIMPL(GetServerTypes(VARIANT*))
  ZYL_DISTCONF_NOTIMPL(GetSecondLevelServer(BSTR, VARIANT*))
  ZYL_DISTCONF_NOTIMPL(WriteFirstLevelServer(BSTR, BSTR, BSTR, BSTR))
  ZYL_DISTCONF_NOTIMPL(AddSecondLevelServer(BSTR, BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveSecondLevelServer(BSTR, BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveAllSecondLevelServer(BSTR))
  ZYL_DISTCONF_NOTIMPL(ReadFirstLevelServer(BSTR, BSTR*, BSTR*, BSTR*))
  ZYL_DISTCONF_NOTIMPL(AddRedundantHost(BSTR, BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveRedundantHost(BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveAllRedundantHosts())
  ZYL_DISTCONF_NOTIMPL(GetServerPrefixes(BSTR, VARIANT*))
  ZYL_DISTCONF_NOTIMPL(AddServerPrefix(BSTR, BSTR, BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveServerPrefix(BSTR, BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveAllServerPrefixes(BSTR))
  ZYL_DISTCONF_NOTIMPL(AddServerHost(BSTR, BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveServerHost(BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveAllServerHost())
  ZYL_DISTCONF_NOTIMPL(GetServerHost(VARIANT*))
  ZYL_DISTCONF_NOTIMPL(AddDistHost(BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveDistHost(BSTR))
  ZYL_DISTCONF_NOTIMPL(RemoveAllDistHosts())
  ZYL_DISTCONF_NOTIMPL(GetDistHosts(VARIANT*))
  ZYL_DISTCONF_NOTIMPL(Merge(IUnknown*))
  ZYL_DISTCONF_NOTIMPL(LookupDefaultServer(BSTR, BSTR*, BSTR*, BSTR*))
};

#undef ZYL_DISTCONF_NOTIMPL

}  // namespace zyl::test
