#include "common/security/dll_module_wrapper.h"

#include <string_view>

namespace zyl::tcp {

CDLLModuleWrapper::~CDLLModuleWrapper() { FreeModule(); }

HRESULT CDLLModuleWrapper::BindModule(const WCHAR* library_name,
                                      const zyl::platform::LibraryEntryPoint* entries, size_t count) {
  FreeModule();
  return m_binding.Bind(std::u16string_view(library_name != nullptr ? library_name : u""), entries, count,
                        zyl::platform::LibraryPlace::kAsNamed);
}

void CDLLModuleWrapper::FreeModule() { m_binding.Unbind(); }

}  // namespace zyl::tcp
