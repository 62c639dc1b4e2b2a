#include "common/sddl_sec_attributes.h"

#include <cstring>

#include "platform/base/errors.h"

namespace zyl {
namespace {

std::size_t Length(const WCHAR* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace

CSDDLSecAttributes::CSDDLSecAttributes(LPCWSTR sddl) : m_sddl{} { m_hr = AddSDDL(sddl); }

HRESULT CSDDLSecAttributes::AddSDDL(LPCWSTR sddl) {
  if (sddl == nullptr || sddl[0] == 0) return S_OK;
  if (m_sddl[0] == 0) {
    m_sddl[0] = u'D';
    m_sddl[1] = u':';
    m_sddl[2] = 0;
  }
  const std::size_t held = Length(m_sddl);
  const std::size_t added = Length(sddl);
  if (added >= kBufferChars - held) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(m_sddl + held, sddl, (added + 1) * sizeof(WCHAR));
  return CreateSD();
}

HRESULT CSDDLSecAttributes::CreateSD() {
  m_hr = S_OK;
  ClearSD();
  nLength = sizeof(SECURITY_ATTRIBUTES);
  bInheritHandle = TRUE;
  lpSecurityDescriptor = CreateSDFromSDDL(m_sddl);
  return m_hr;
}

}  // namespace zyl
