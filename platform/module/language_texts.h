// Language texts: the operator texts of a program in one language, read from
// a text file of the product's share folder.
//
// A language file is named "<stem><abbreviation>.lng" ("TandrelEnu.lng",
// the abbreviation as GetLocaleInfoW's LOCALE_SABBREVLANGNAME gives it) and
// lies in the share folder; the name is matched without regard to case and
// may name nothing outside the folder (a stem or abbreviation with a path
// separator, or an empty one, finds nothing). The file is data, never code:
// UTF-8 text (a byte-order mark is skipped), at most 1 MiB, one text per
// line as
//   <id>=<text>
// with a decimal id of 0..65535; "\n", "\t" and "\\" in the text stand for a
// line end, a tab and a backslash. Empty lines and lines starting with '#'
// or ';' are comments. A line that is not of this form (or not UTF-8) is
// skipped and counted; the first text of an id wins.
//
// The share folder is env ZYL_SHARE_DIR when set, else the install's
// share/zyl beside the library directory (module.h).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace zyl::platform {

std::string ShareDirectory();

class LanguageTexts {
 public:
  // Reads the file of that stem and abbreviation from the share folder;
  // false (the texts left empty) when there is none or it cannot be read.
  bool Load(std::u16string_view stem, std::u16string_view abbreviation);
  // Reads the texts from a file's contents; false when it is too long.
  bool Parse(std::string_view contents);

  // The text of `id`, or null.
  const std::u16string* Find(UINT id) const;
  size_t size() const { return texts_.size(); }
  // Lines skipped as malformed by the last Parse.
  size_t skipped_lines() const { return skipped_; }

  static constexpr size_t kMaxFileSize = 1u << 20;

 private:
  std::map<UINT, std::u16string> texts_;
  size_t skipped_ = 0;
};

}  // namespace zyl::platform
