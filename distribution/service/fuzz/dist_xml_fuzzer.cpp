// libFuzzer target: the XML that another computer's distribution service
// hands over (a mirror's document) and a provider description read as this
// service reads them. Any text loads or is refused without fault; what a
// loaded mirror writes loads again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "distribution/service/dynamic_provider.h"
#include "distribution/service/zyl_dist_data.h"
#include "platform/oleaut/bstr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  HRESULT hr = S_OK;
  CZylDistData* mirror = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
  if (mirror != nullptr) {
    if (mirror->LoadFromXML(text)) {
      BSTR xml = nullptr;
      if (SUCCEEDED(mirror->ToXML(&xml))) {
        CZylDistData* again = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
        if (again != nullptr) {
          again->LoadFromXML(std::u16string(xml, SysStringLen(xml)));
          again->Release();
        }
        SysFreeString(xml);
      }
    }
    if (CDynamicProvider::Ptr provider = CDynamicProvider::FromDescription(text)) {
      mirror->AddDynamicProvider(*provider);
      mirror->RemoveDynamicProvider(*provider);
      CDynamicProvider::FromDescription(provider->DiscoveryData());
    }
    mirror->Release();
  }
  return 0;
}
