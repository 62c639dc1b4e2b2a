/*
 * Loads and registers under a once flag, so concurrent callers wait for the first one and then
 * read its stored result.
 */
#include "webpal_types.h"

#include <mutex>

#include "platform/apartment/method_table.h"
#include "platform/com/type_lib.h"
#include "webpal.h"

HRESULT RegisterWebPalTypes() {
  static std::once_flag once;
  static HRESULT result = E_FAIL;
  std::call_once(once, [] {
    ITypeLib* lib = nullptr;
    result = LoadTypeLib(u"webpal.tlb", &lib);
    if (FAILED(result)) return;
    for (const IID* iid : {&IID_IWebPAL, &IID_IWebPALSink}) {
      ITypeInfo* info = nullptr;
      result = lib->GetTypeInfoOfGuid(*iid, &info);
      if (SUCCEEDED(result)) {
        result = zyl::platform::RegisterInterfaceTypeInfo(*iid, info);
        info->Release();
      }
      // The first failure ends the loop and becomes the lasting result; an interface registered
      // before it stays registered.
      if (FAILED(result)) break;
    }
    lib->Release();
  });
  return result;
}
