#include "common/null_dacl_sec_attributes.h"

#include "platform/base/errors.h"

namespace zyl {

CNullDACLSecAttributes::CNullDACLSecAttributes() { m_hr = CreateSD(); }

HRESULT CNullDACLSecAttributes::CreateSD() {
  m_hr = S_OK;
  ClearSD();
  nLength = sizeof(SECURITY_ATTRIBUTES);
  bInheritHandle = TRUE;
  lpSecurityDescriptor = CreateSDFromSDDL(std::u16string());
  return m_hr;
}

}  // namespace zyl
