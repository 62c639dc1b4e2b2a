/*
 * Registers the type information of three fixed interfaces from one type library, once per
 * process, and gives every caller the stored result.
 */
#include "central/access/server_harbek_interfaces.h"

#include <mutex>

#include "central/access/server_diagnosis.h"
#include "platform/apartment/method_table.h"
#include "platform/com/type_lib.h"

HRESULT RegisterHarbekTypeInfo() {
  static std::once_flag once;
  static HRESULT result = E_FAIL;
  std::call_once(once, [] {
    ITypeLib* lib = nullptr;
    result = LoadTypeLib(u"harbek.tlb", &lib);
    if (FAILED(result) || lib == nullptr) {
      server_core::Trace(server_core::kTypeError, 1,
                         u"<QVE> type library harbek.tlb not loaded (hr=0x%08X)", result);
      // Leaves only the lambda; call_once still counts as done, so the failure is kept and not
      // retried.
      return;
    }
    for (const IID* iid : {&IID_IHarbekNotify, &IID_IHarbekDataNotify, &IID_IQvEPhysRPCServerPAL}) {
      ITypeInfo* info = nullptr;
      // A missing interface is passed over and does not change the result.
      if (SUCCEEDED(lib->GetTypeInfoOfGuid(*iid, &info)) && info != nullptr) {
        zyl::platform::RegisterInterfaceTypeInfo(*iid, info);
        info->Release();
      }
    }
    lib->Release();
  });
  return result;
}
