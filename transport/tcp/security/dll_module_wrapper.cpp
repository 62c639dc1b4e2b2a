/*
 * Loads, searches and frees one library at a time; LoadModule frees the previous one first, so a
 * pointer from Bind must not be used after that.
 */
#include "transport/tcp/security/dll_module_wrapper.h"

namespace zyl::tcp {

CDLLModuleWrapper::~CDLLModuleWrapper() { FreeModule(); }

bool CDLLModuleWrapper::LoadModule(const WCHAR* library_name) {
  FreeModule();
  m_hModule = LoadLibraryW(library_name);
  return m_hModule != nullptr;
}

void CDLLModuleWrapper::FreeModule() {
  if (m_hModule != nullptr) {
    FreeLibrary(m_hModule);
    m_hModule = nullptr;
  }
}

FARPROC CDLLModuleWrapper::Bind(const char* name) const {
  return m_hModule != nullptr ? GetProcAddress(m_hModule, name) : nullptr;
}

}  // namespace zyl::tcp
