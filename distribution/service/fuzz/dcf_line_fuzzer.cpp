// libFuzzer target: the ".dcf" line splitter and the normal form. Any line
// splits and ends; a value bracketed for writing splits back into itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "distribution/service/ini_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string line(size / 2, u'\0');
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  std::u16string key;
  std::vector<std::u16string> tokens;
  if (CIniHelper::SplitLine(line, &key, &tokens)) {
    for (const std::u16string& token : tokens)
      if (token.size() > line.size()) __builtin_trap();
  }
  std::u16string normal = CIniHelper::NormalForm(line);
  if (normal.size() > line.size()) __builtin_trap();
  if (CIniHelper::NormalForm(normal) != normal) __builtin_trap();
  // A value without '>' after a blank, tab or '<' that gets brackets reads
  // back as one token.
  std::u16string value;
  for (char16_t c : line)
    if (c != u'<' && c != u'>' && c != u'\t' && c != u'\r' && c != u'\n' && c != u'\v' && c != u'\f') value += c;
  while (!value.empty() && value.front() == u' ') value.erase(0, 1);
  while (!value.empty() && value.back() == u' ') value.pop_back();
  if (value.find(u' ') != std::u16string::npos) {
    std::vector<std::u16string> back;
    CIniHelper::SplitTokens(CIniHelper::BracketForWrite(value), &back);
    if (back.size() != 1 || back[0] != value) __builtin_trap();
  }
  return 0;
}
