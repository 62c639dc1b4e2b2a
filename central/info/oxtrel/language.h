// The dialogs' language: the six texts of the loaded language file.
//
// A language file is "Oxtrel<abbreviation>.LNG" in the folder of this
// library (abbreviation: the three-letter language name of the LCID, such
// as ENU for 1033), UTF-8 text with lines "<id>=<text>" for the ids 1 to 6:
// 1, 2, 3 the names of the connect states 2, 1 and 0; 4 the protocol line
// (one %s), 5 the references line (one %d), 6 the state line (one %s).
// A file whose format lines do not hold exactly their one conversion is
// refused: the texts become format strings.
//
// One process-wide object; changed and read on the user-interface thread.
#pragma once

#include <array>
#include <string>

#include "platform/base/types.h"

namespace zyl::oxtrel {

class COxtrelLanguage {
 public:
  static COxtrelLanguage& Instance();

  // S_OK when the file of `lcid` was loaded (it replaces the current texts),
  // E_FAIL otherwise (the current texts stay).
  HRESULT Change(DWORD lcid);
  bool IsLoaded() const { return m_loaded; }
  const std::u16string& Text(int id) const { return m_texts.at(static_cast<size_t>(id)); }
  DWORD lcid() const { return m_lcid; }
  // The three-letter name of a language, or empty.
  static std::u16string Abbreviation(DWORD lcid);

 private:
  bool m_loaded = false;
  DWORD m_lcid = 0;
  std::array<std::u16string, 7> m_texts;
};

}  // namespace zyl::oxtrel
