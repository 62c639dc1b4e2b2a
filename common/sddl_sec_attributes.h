// zyl::CSDDLSecAttributes: security attributes from an access list given as
// SDDL text, built up entry by entry ("D:" is put in front of the first).
// The text buffer holds at most 1023 characters. Without any text the object
// has no descriptor (objects get the creating process's default security).
// Same ownership and threading as zyl::CSecAttributesBase.
#pragma once

#include "common/sec_attributes_base.h"

namespace zyl {

class CSDDLSecAttributes : public CSecAttributesBase {
 public:
  explicit CSDDLSecAttributes(LPCWSTR sddl = nullptr);

  // Appends `sddl` and rebuilds the descriptor. Null or empty: S_OK, no
  // change. HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit.
  HRESULT AddSDDL(LPCWSTR sddl);
  LPCWSTR GetSDDL() const { return m_sddl; }

 protected:
  HRESULT CreateSD() override;

 private:
  static constexpr std::size_t kBufferChars = 1024;
  WCHAR m_sddl[kBufferChars];
};

}  // namespace zyl
