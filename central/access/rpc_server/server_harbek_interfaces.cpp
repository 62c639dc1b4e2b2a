/*
 * Loads a type library and passes the type information of chosen interfaces to the platform's
 * per-interface registration. The general function takes any file and list; the other runs it once
 * for three fixed interfaces and keeps its result.
 */
#include "central/access/rpc_server/server_harbek_interfaces.h"

#include <mutex>

#include "central/access/rpc_server/server_diagnosis.h"
#include "platform/apartment/method_table.h"
#include "platform/com/type_lib.h"

HRESULT RegisterTypeLibraryInterfaces(const WCHAR* file, const IID* const* iids, size_t count) {
  ITypeLib* lib = nullptr;
  HRESULT result = LoadTypeLib(file, &lib);
  if (FAILED(result) || lib == nullptr) {
    server_core::Trace(server_core::kTypeError, 1, u"<QVE> type library %ls not loaded (hr=0x%08X)",
                       file, result);
    return FAILED(result) ? result : E_FAIL;
  }
  for (size_t i = 0; i < count; ++i) {
    ITypeInfo* info = nullptr;
    // An interface the library does not describe is skipped without a trace, so S_OK means the
    // library was loaded, not that each interface was registered.
    if (SUCCEEDED(lib->GetTypeInfoOfGuid(*iids[i], &info)) && info != nullptr) {
      zyl::platform::RegisterInterfaceTypeInfo(*iids[i], info);
      info->Release();
    }
  }
  lib->Release();
  return S_OK;
}

HRESULT RegisterHarbekTypeInfo() {
  static std::once_flag once;
  static HRESULT result = E_FAIL;
  // A failed load is not tried again: later calls return the stored failure.
  std::call_once(once, [] {
    const IID* const iids[] = {&IID_IHarbekNotify, &IID_IHarbekDataNotify,
                               &IID_IQvEPhysRPCServerPAL};
    result = RegisterTypeLibraryInterfaces(u"harbek.tlb", iids, 3);
  });
  return result;
}
