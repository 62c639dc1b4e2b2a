#include "agent/shared_mem.h"

#include <string>

#include "common/brevant_sec_attributes.h"
#include "common/hresult_text.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/kernel/file_mapping.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"

namespace zyl::agent {
namespace {

constexpr DWORD kTraceLevel = 0x80100000u;

HRESULT LastError() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

HRESULT CSharedMem::create(const WCHAR* name, DWORD size, SECURITY_ATTRIBUTES* security) {
  if (m_mapping || m_view) return E_POINTER;
  if (!name) return E_INVALIDARG;
  zyl::CBrevantSecAttributes product;
  SECURITY_ATTRIBUTES* attributes = security ? security : static_cast<SECURITY_ATTRIBUTES*>(product);
  const std::u16string full(name, platform::WideLength(name));
  const std::u16string mutex_name = full.substr(0, kMaxNameChars) + u"-MUTEX";
  if (!m_mutex) {
    m_mutex = CreateMutexW(attributes, FALSE, mutex_name.c_str());
    if (!m_mutex) {
      const HRESULT hr = LastError();
      QvDTraceHelper::logError(kTraceLevel, u"CSharedMem::create - '%ls' failed: hr:0x%X, %ls",
                               mutex_name.c_str(), hr, HResultText(hr).c_str());
      return hr;
    }
  }
  m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, size, name);
  if (!m_mapping) {
    const HRESULT hr = LastError();
    QvDTraceHelper::logError(kTraceLevel, u"CSharedMem::create - '%ls' failed: hr:0x%X, %ls",
                             mutex_name.c_str(), hr, HResultText(hr).c_str());
    return hr;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(m_mapping);
    m_mapping = nullptr;
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }
  return Map();
}

HRESULT CSharedMem::Map() {
  if (!m_mapping) return E_POINTER;
  m_view = MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  return m_view ? S_OK : LastError();
}

HRESULT CSharedMem::Unmap() {
  if (!m_view) return E_POINTER;
  const BOOL ok = UnmapViewOfFile(m_view);
  m_view = nullptr;
  return ok ? S_OK : LastError();
}

HRESULT CSharedMem::Close() {
  HRESULT hr = S_OK;
  if (m_view) hr = Unmap();
  if (m_mapping) {
    if (!CloseHandle(m_mapping) && hr == S_OK) hr = LastError();
    m_mapping = nullptr;
  }
  if (m_mutex) {
    if (!CloseHandle(m_mutex) && hr == S_OK) hr = LastError();
    m_mutex = nullptr;
  }
  return hr;
}

}  // namespace zyl::agent
