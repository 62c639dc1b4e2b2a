/*
 * Loads the dialogs' texts from a file chosen by language id and keeps them in one shared object.
 * Change maps the id to a file name, parses and checks everything into a local array, and replaces
 * the current texts only at the very end. A failure at any step therefore leaves the former
 * language in use.
 */
#include "central/info/oxtrel/language.h"

#include <dlfcn.h>

#include <fstream>
#include <sstream>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"

namespace zyl::oxtrel {

namespace {

// An id missing from this table cannot be loaded, even if a file for it exists.
struct LanguageName {
  DWORD lcid;
  const char16_t* abbreviation;
} const kLanguages[] = {
    {1033, u"ENU"}, {2057, u"ENG"}, {1031, u"DEU"}, {1036, u"FRA"}, {1040, u"ITA"}, {1034, u"ESP"},
    {3082, u"ESN"}, {1043, u"NLD"}, {1053, u"SVE"}, {1030, u"DAN"}, {1044, u"NOR"}, {1035, u"FIN"},
    {1045, u"PLK"}, {1029, u"CSY"}, {1038, u"HUN"}, {1049, u"RUS"}, {1041, u"JPN"}, {1042, u"KOR"},
    {2052, u"CHS"}, {1028, u"CHT"}, {1046, u"PTB"}, {2070, u"PTG"}, {1055, u"TRK"},
};

// True when `text` holds exactly one conversion, of `kind`, and no other '%'
// but "%%".
bool OneConversion(const std::u16string& text, char16_t kind) {
  int conversions = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (i + 1 < text.size() && text[i + 1] == u'%') {
      ++i;
      continue;
    }
    // The kind must follow the percent sign directly. "100%% %s" passes for 's', while "%5s", "%d"
    // and a lone '%' at the end are refused.
    if (i + 1 >= text.size() || text[i + 1] != kind) return false;
    ++conversions;
    ++i;
  }
  return conversions == 1;
}

std::string LibraryFolder() {
  Dl_info info{};
  // The address of this function itself leads dladdr to the library that contains it, so the files
  // are found whatever the working directory is.
  if (!dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool ChineseSimplified() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\Ostlin\\Setup\\Language", 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return false;
  WCHAR value[16] = {};
  // One character less than the buffer is offered, so the value ends in a zero even if it was
  // stored without one.
  DWORD size = sizeof value - sizeof(WCHAR), type = 0;
  LSTATUS rc = RegQueryValueExW(key, u"Chinese symplified", nullptr, &type,
                                reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ && std::u16string(value) == u"Yes";
}

}  // namespace

COxtrelLanguage& COxtrelLanguage::Instance() {
  // Made on first use, so it is ready even when an initialiser in another source file calls it
  // while the library loads.
  static COxtrelLanguage language;
  return language;
}

std::u16string COxtrelLanguage::Abbreviation(DWORD lcid) {
  for (const auto& l : kLanguages)
    if (l.lcid == lcid) return l.abbreviation;
  return {};
}

HRESULT COxtrelLanguage::Change(DWORD lcid) {
  // The replaced id is also the one stored: after Change(1028) with the setting on, lcid() returns
  // 2052.
  if (lcid == 1028 && ChineseSimplified()) lcid = 2052;
  std::u16string abbreviation = Abbreviation(lcid);
  if (abbreviation.empty()) return E_FAIL;
  std::ifstream file(LibraryFolder() + "/Oxtrel" + zyl::platform::Utf16ToUtf8Lossy(abbreviation) +
                     ".LNG");
  if (!file) return E_FAIL;
  // Seven places let the ids 1 to 6 be used as indexes directly; place 0 stays empty.
  std::array<std::u16string, 7> texts;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first '=' separates, so a text may contain more of them.
    auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    int id = std::atoi(line.substr(0, equals).c_str());
    // atoi gives 0 for a key that is not a number, so such lines are skipped here. When an id
    // occurs twice, the later line wins.
    if (id < 1 || id > 6) continue;
    std::u16string text;
    if (!zyl::platform::Utf8ToUtf16(line.substr(equals + 1), &text)) return E_FAIL;
    texts[static_cast<size_t>(id)] = text;
  }
  for (int id = 1; id <= 6; ++id)
    if (texts[static_cast<size_t>(id)].empty()) return E_FAIL;
  if (!OneConversion(texts[4], u's') || !OneConversion(texts[5], u'd') ||
      !OneConversion(texts[6], u's'))
    return E_FAIL;
  m_texts = texts;
  m_loaded = true;
  m_lcid = lcid;
  return S_OK;
}

}  // namespace zyl::oxtrel
