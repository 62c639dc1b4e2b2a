#include "agent/secret_mask.h"

#include <algorithm>

namespace zyl::agent {

namespace {

constexpr std::u16string_view kName = u"NEWPSK";

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

// True when `text` at `at` begins the element name, followed by a character
// that ends a name.
bool NameAt(std::u16string_view text, size_t at) {
  if (text.size() - at < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i)
    if (Upper(text[at + i]) != kName[i]) return false;
  if (at + kName.size() == text.size()) return true;
  const char16_t next = text[at + kName.size()];
  return next == u'>' || next == u'/' || next == u' ' || next == u'\t' || next == u'\r' ||
         next == u'\n';
}

}  // namespace

std::u16string MaskSecrets(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find(u'<', at);
    if (open == std::u16string_view::npos || !NameAt(text, open + 1)) {
      const size_t end = open == std::u16string_view::npos ? text.size() : open + 1;
      out.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    const size_t close = text.find(u'>', open);
    if (close == std::u16string_view::npos) {
      out.append(text.substr(at, open - at));
      out.append(u"<NewPSK>*");
      return out;
    }
    out.append(text.substr(at, close + 1 - at));
    if (text[close - 1] == u'/') {  // <NewPSK/>: nothing to hide
      at = close + 1;
      continue;
    }
    out.append(u"*");
    // The content ends at the matching end tag; anything before it is hidden.
    size_t end = close + 1;
    for (;;) {
      end = text.find(u"</", end);
      if (end == std::u16string_view::npos || NameAt(text, end + 2)) break;
      end += 2;
    }
    if (end == std::u16string_view::npos) return out;
    at = end;
  }
  return out;
}

}  // namespace zyl::agent
