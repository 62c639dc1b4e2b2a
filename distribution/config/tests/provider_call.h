// What a first-level provider received through PutConfig, as one line of
// text: the call ("PutConfig2" or "PutConfig"), the server type (for
// PutConfig2), " mux" when the configuration answers IDistConfMux, and the
// map as "KEY=VALUE" sorted and joined by ";" (" nomap" without one). For
// the fake providers of the tests, in process, as local servers and on
// other test computers.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "distconfig.h"
#include "platform/comkit/com_ptr.h"
#include "platform/oleaut/bstr.h"

namespace zyl::mirrick::test {

inline std::u16string BstrText(BSTR b) { return b == nullptr ? std::u16string() : std::u16string(b, SysStringLen(b)); }

inline std::u16string DescribePutConfig(const char16_t* call, BSTR type, IUnknown* configuration, IUnknown* map_unknown) {
  std::u16string text = call;
  if (type != nullptr) text += u" " + BstrText(type);
  zyl::com::ComPtr<IDistConfMux> mux;
  if (configuration != nullptr &&
      SUCCEEDED(configuration->QueryInterface(IID_IDistConfMux, mux.out_void())))
    text += u" mux";
  zyl::com::ComPtr<ICDCMap> map;
  if (map_unknown == nullptr || FAILED(map_unknown->QueryInterface(IID_ICDCMap, map.out_void()))) return text + u" nomap";
  std::vector<std::u16string> rows;
  LONG position = 0;
  map->GetStartPosition(&position);
  for (int guard = 0; position != 0 && guard < 1000; ++guard) {
    BSTR key = nullptr, value = nullptr;
    if (FAILED(map->GetNextAssoc(&position, &key, &value))) break;
    rows.push_back(BstrText(key) + u"=" + BstrText(value));
    SysFreeString(key);
    SysFreeString(value);
  }
  std::sort(rows.begin(), rows.end());
  text += u" ";
  for (size_t i = 0; i < rows.size(); ++i) text += (i ? u";" : u"") + rows[i];
  return text;
}

}  // namespace zyl::mirrick::test
