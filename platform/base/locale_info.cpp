/*
 * Picks the user's language from the environment and answers Windows-style locale queries out of
 * one constant table. Both default-language functions return the id that the environment text
 * leads to; GetLocaleInfoW resolves its argument to an id, finds the row for it and copies one
 * field out as UTF-16. Nothing is cached, so a changed variable shows in the next call. The order
 * of the table matters, since the first row of a language answers for territories that the table
 * lacks.
 */
#include "platform/base/locale_info.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/errors.h"

namespace {

struct LocaleEntry {
  LANGID id;
  const char* language;   // ISO 639
  const char* territory;  // ISO 3166
  const char16_t* abbreviation;
};

// The first entry of a language is its main locale.
constexpr LocaleEntry kLocales[] = {
    {0x0409, "en", "US", u"ENU"}, {0x0809, "en", "GB", u"ENG"}, {0x0C09, "en", "AU", u"ENA"},
    {0x1009, "en", "CA", u"ENC"}, {0x0407, "de", "DE", u"DEU"}, {0x0C07, "de", "AT", u"DEA"},
    {0x0807, "de", "CH", u"DES"}, {0x040C, "fr", "FR", u"FRA"}, {0x080C, "fr", "BE", u"FRB"},
    {0x0C0C, "fr", "CA", u"FRC"}, {0x100C, "fr", "CH", u"FRS"}, {0x0410, "it", "IT", u"ITA"},
    {0x0C0A, "es", "ES", u"ESN"}, {0x080A, "es", "MX", u"ESM"}, {0x0416, "pt", "BR", u"PTB"},
    {0x0816, "pt", "PT", u"PTG"}, {0x0413, "nl", "NL", u"NLD"}, {0x0813, "nl", "BE", u"NLB"},
    {0x041D, "sv", "SE", u"SVE"}, {0x0406, "da", "DK", u"DAN"}, {0x040B, "fi", "FI", u"FIN"},
    {0x0414, "nb", "NO", u"NOR"}, {0x0415, "pl", "PL", u"PLK"}, {0x0405, "cs", "CZ", u"CSY"},
    {0x040E, "hu", "HU", u"HUN"}, {0x0419, "ru", "RU", u"RUS"}, {0x041F, "tr", "TR", u"TRK"},
    {0x0408, "el", "GR", u"ELL"}, {0x0411, "ja", "JP", u"JPN"}, {0x0412, "ko", "KR", u"KOR"},
    {0x0804, "zh", "CN", u"CHS"}, {0x0404, "zh", "TW", u"CHT"},
    // Spanish with the traditional sort order: no POSIX locale names it.
    {0x040A, "es", nullptr, u"ESP"},
};

const LocaleEntry* FindById(LANGID id) {
  for (const auto& entry : kLocales) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string_view EnvironmentLocale() {
  // An empty variable counts as unset: an empty LC_ALL with LANG=de_DE gives "de_DE". The view
  // points into the environment itself, not at a copy.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != 0) return value;
  }
  return {};
}

LANGID LocaleFromEnvironment() {
  std::string_view text = EnvironmentLocale();
  // Cuts off codeset and modifier: "de_DE.UTF-8" becomes "de_DE", which then splits into "de" and
  // "DE".
  const size_t end = text.find_first_of(".@");
  if (end != std::string_view::npos) text = text.substr(0, end);
  const size_t underscore = text.find('_');
  const std::string_view language = text.substr(0, underscore);
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view() : text.substr(underscore + 1);
  const LocaleEntry* main = nullptr;
  for (const auto& entry : kLocales) {
    if (language != entry.language) continue;
    // The null check must come first, as a string_view cannot be compared with a null pointer. The
    // row without a territory is therefore found by its id alone.
    if (entry.territory != nullptr && territory == entry.territory) return entry.id;
    // Keeps the first row as the fallback: "fr_LU" matches no territory and gives 0x040C.
    if (main == nullptr) main = &entry;
  }
  return main != nullptr ? main->id : 0x0409;
}

std::u16string Ascii(const char* text) { return std::u16string(text, text + strlen(text)); }

}  // namespace

LANGID GetUserDefaultUILanguage() { return LocaleFromEnvironment(); }

LANGID GetUserDefaultLangID() { return LocaleFromEnvironment(); }

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
  if (size < 0 || (size > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Drops what lies above the 16-bit language id, so 0x10407 is answered like 0x0407.
  LANGID id = static_cast<LANGID>(locale & 0xFFFF);
  if (locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT || id == 0) id = LocaleFromEnvironment();
  const LocaleEntry* entry = FindById(id);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string value;
  switch (type & ~LOCALE_NOUSEROVERRIDE) {
    case LOCALE_SABBREVLANGNAME:
      value = entry->abbreviation;
      break;
    case LOCALE_SISO639LANGNAME:
      value = Ascii(entry->language);
      break;
    case LOCALE_SISO3166CTRYNAME:
      // The one row with a null territory is Spanish, so "ES" fits it.
      value = Ascii(entry->territory != nullptr ? entry->territory : "ES");
      break;
    default:
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
  }
  // Counts the terminator: "DEU" needs 4, so a size of 3 fails and leaves the buffer untouched.
  const int needed = static_cast<int>(value.size()) + 1;
  if (size == 0) return needed;
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  value.copy(data, value.size());
  data[value.size()] = 0;
  return needed;
}
