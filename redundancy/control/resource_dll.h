// CResourceDLL: the operator texts of the redundancy control in the user's
// language.
//
// The texts lie in language files of the product's share folder
// ("<stem><abbreviation>.lng", platform/module/language_texts.h); the
// abbreviation is the user's language (LOCALE_SABBREVLANGNAME), "Enu" when
// it cannot be read. When that language has no file, modern-sort Spanish
// ("ESN") takes the traditional-sort file ("ESP"), and every language then
// takes English ("Enu"); without any file every text is its default. A value
// object for the duration of one use; any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/base/types.h"

namespace zyl::platform {
class LanguageTexts;
}

namespace zyl::redundancy {

// The texts of the redundancy control ("Tandrel<abbreviation>.lng").
inline constexpr const char16_t* kTandrelLanguageStem = u"Tandrel";
// The message of an automatic reboot, and of one after the server was
// isolated from the network.
inline constexpr UINT kTextRebootMessage = 101;
inline constexpr UINT kTextRebootMessageIsolated = 102;

class CResourceDLL {
 public:
  static constexpr size_t kBufferChars = 512;

  // Null stem: no file, every text its default.
  explicit CResourceDLL(const char16_t* stem);
  virtual ~CResourceDLL();
  CResourceDLL(const CResourceDLL&) = delete;
  CResourceDLL& operator=(const CResourceDLL&) = delete;

  // The text of `id` (else `default_text`) into `buffer` of kBufferChars
  // characters, cut to kBufferChars - 1 and terminated; answers `buffer`.
  WCHAR* LoadString(WCHAR* buffer, UINT id, const WCHAR* default_text) const;

  // The abbreviation of the file that was loaded (empty: none).
  const std::u16string& loaded_abbreviation() const { return loaded_; }

 private:
  std::unique_ptr<zyl::platform::LanguageTexts> texts_;
  std::u16string loaded_;
};

}  // namespace zyl::redundancy
