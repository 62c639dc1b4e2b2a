// zyl::CUTF8Util: strict conversions between UTF-8 and UTF-16 text.
//
// Ill-formed UTF-8 is an error; an unpaired surrogate in UTF-16 text
// becomes U+FFFD (the conversion uses no flags). The value forms raise
// zyl::CHResultException carrying the HRESULT; the HRESULT form returns it.
// Texts must be shorter than 2147483646 characters. Stateless; any thread.
#pragma once

#include <string>

#include "common/hresult_exception.h"
#include "platform/base/types.h"

namespace zyl {

class CUTF8Util {
 public:
  CUTF8Util& operator=(const CUTF8Util&) { return *this; }
  CUTF8Util& operator=(CUTF8Util&&) { return *this; }

  // Null or empty gives an empty string.
  static std::u16string ConvertUTF8ToUTF16(const char* text);
  static std::string ConvertUTF16ToUTF8(const WCHAR* text);
  // Empties `out` first; S_OK for null or empty text.
  static HRESULT ConvertUTF16ToUTF8(const WCHAR* text, std::string& out);
};

}  // namespace zyl
