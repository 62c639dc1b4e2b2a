#include "monitor/quarrin/project_manager.h"

#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/unknown.h"
#include "platform/oleaut/bstr.h"

namespace quarrin {

HRESULT SetProjectActive(const WCHAR* dsn, const WCHAR* action) {
  IUnknown* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ProjectManager, nullptr, CLSCTX_ALL, IID_ProjectActivation,
                                reinterpret_cast<void**>(&manager));
  if (FAILED(hr) || manager == nullptr) {
    TraceProjectMenu().error(
        u"setProjectActive(%ls): the project manager cannot be created. "
        u"hr(0x%x)",
        dsn != nullptr ? dsn : u"", static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : E_POINTER;
  }
  // The interface is known only by its function table's layout.
  using Method = HRESULT (*)(IUnknown*, BSTR);
  const bool activate = action != nullptr && namesEqual(action, u"Activate", true);
  void* const* table = *reinterpret_cast<void* const* const*>(manager);
  const Method method =
      reinterpret_cast<Method>(table[activate ? kActivateEntry : kDeactivateEntry]);
  BSTR name = SysAllocString(dsn != nullptr ? dsn : u"");
  hr = method(manager, name);
  SysFreeString(name);
  manager->Release();
  return hr;
}

}  // namespace quarrin
