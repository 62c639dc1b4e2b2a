/*
 * Picks one language file at construction and then serves texts from it by id, with the caller's
 * default filling any gap.
 */
#include "redundancy/control/resource_dll.h"

#include <algorithm>

#include "platform/base/locale_info.h"
#include "platform/base/wide_string.h"
#include "platform/module/language_texts.h"

namespace zyl::redundancy {

CResourceDLL::CResourceDLL(const char16_t* stem) {
  if (stem == nullptr) return;
  WCHAR abbreviation[16] = {};
  if (GetLocaleInfoW(GetUserDefaultUILanguage(), LOCALE_SABBREVLANGNAME, abbreviation, 16) == 0) {
    std::u16string(u"Enu").copy(abbreviation, 3);
    abbreviation[3] = 0;
  }
  auto texts = std::make_unique<zyl::platform::LanguageTexts>();
  std::u16string chosen = abbreviation;
  bool loaded = texts->Load(stem, chosen);
  if (!loaded && _wcsicmp(abbreviation, u"ESN") == 0) {
    chosen = u"ESP";
    loaded = texts->Load(stem, chosen);
  }
  if (!loaded) {
    chosen = u"Enu";
    loaded = texts->Load(stem, chosen);
  }
  // Leaves texts_ null and loaded_ empty, which LoadString takes as no file.
  if (!loaded) return;
  texts_ = std::move(texts);
  loaded_ = chosen;
}

// Defined here because the header only forward-declares LanguageTexts, and unique_ptr needs the
// complete type to delete it.
CResourceDLL::~CResourceDLL() = default;

WCHAR* CResourceDLL::LoadString(WCHAR* buffer, UINT id, const WCHAR* default_text) const {
  const std::u16string* text = texts_ ? texts_->Find(id) : nullptr;
  // An empty text counts as missing, as an empty string resource does.
  std::u16string_view source =
      text != nullptr && !text->empty() ? std::u16string_view(*text)
                                        : std::u16string_view(default_text ? default_text : u"");
  // Keeps one place for the terminator, which copy does not write: a 600-character text gives 511
  // characters and the zero at index 511.
  const size_t length = std::min(source.size(), kBufferChars - 1);
  source.copy(buffer, length);
  buffer[length] = 0;
  return buffer;
}

}  // namespace zyl::redundancy
