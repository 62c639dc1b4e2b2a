/*
 * Takes ".dcf" lines apart into key and value tokens, and prepares values for writing and names
 * for comparison. A line is cut at its "=", both sides are trimmed, and the right side is split
 * into tokens. Bracketing on writing is the counterpart of that split. Nothing is kept between
 * calls.
 */
#include "distribution/service/ini_helper.h"

#include "platform/base/upper_case.h"

namespace {

bool IsSeparator(char16_t c) { return c == u' ' || c == u'\t'; }
// Wider than IsSeparator: line ends and feeds are trimmed at the edges, but inside a value they do
// not end a token.
bool IsWhite(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

bool BeginsXml(std::u16string_view text) {
  static constexpr std::u16string_view kXml = u"<?XML>";
  return text.size() >= kXml.size() && CIniHelper::EqualNoCase(text.substr(0, kXml.size()), kXml);
}

}  // namespace

std::u16string CIniHelper::Trim(std::u16string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsWhite(text[b])) ++b;
  while (e > b && IsWhite(text[e - 1])) --e;
  return std::u16string(text.substr(b, e - b));
}

std::u16string CIniHelper::UpperTrimmed(std::u16string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsWhite(text[b])) ++b;
  while (e > b && IsWhite(text[e - 1])) --e;
  std::u16string out(text.substr(b, e - b));
  zyl::platform::UpperCaseInPlace(&out);
  return out;
}

std::u16string CIniHelper::Upper(std::u16string_view text) {
  return zyl::platform::UpperCaseString(text);
}

bool CIniHelper::EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && zyl::platform::UpperCaseUnit(a[i]) != zyl::platform::UpperCaseUnit(b[i]))
      return false;
  return true;
}

// Applying it again changes nothing: " ab " becomes "AB" and stays so.
std::u16string CIniHelper::NormalForm(std::u16string_view name) {
  if (name.find(u"<?XML>") != std::u16string_view::npos) return Trim(name);
  return UpperTrimmed(name);
}

// Appends without clearing the list. For example, "a <b c> d" gives "a", "b c" and "d", and "<>"
// gives an empty token. A "<" inside a token has no effect: "a<b c>" gives "a<b" and "c>".
void CIniHelper::SplitTokens(std::u16string_view value, std::vector<std::u16string>* tokens) {
  size_t i = 0;
  const size_t n = value.size();
  while (i < n) {
    if (IsSeparator(value[i])) {
      ++i;
      continue;
    }
    size_t end;
    std::u16string token;
    if (value[i] == u'<' && !BeginsXml(value.substr(i))) {
      size_t close = value.find(u'>', i + 1);
      size_t stop = close == std::u16string_view::npos ? n : close;
      token.assign(value.substr(i + 1, stop - i - 1));
      for (char16_t& c : token)
        if (c == u'\t') c = u' ';
      end = close == std::u16string_view::npos ? n : close + 1;
    } else {
      end = i;
      while (end < n && !IsSeparator(value[end])) ++end;
      token.assign(value.substr(i, end - i));
    }
    tokens->push_back(std::move(token));
    i = end;
  }
}

bool CIniHelper::SplitLine(std::u16string_view line, std::u16string* key,
                           std::vector<std::u16string>* tokens) {
  size_t eq = line.find(u'=');
  // A line such as " =x" passes this test and gives an empty key, so callers that need a key check
  // it themselves.
  if (eq == std::u16string_view::npos || eq == 0) return false;
  *key = Trim(line.substr(0, eq));
  tokens->clear();
  std::u16string rest = Trim(line.substr(eq + 1));
  SplitTokens(rest, tokens);
  return true;
}

std::u16string CIniHelper::Unbracket(std::u16string_view token) {
  // The length test keeps a lone "<" or ">" whole. Only the outer pair goes: "<<a>>" becomes
  // "<a>".
  if (token.size() >= 2 && token.front() == u'<' && token.back() == u'>')
    return std::u16string(token.substr(1, token.size() - 2));
  return std::u16string(token);
}

std::u16string CIniHelper::BracketForWrite(std::u16string_view value) {
  bool blank = value.find(u' ') != std::u16string_view::npos;
  bool xml = value.find(u"<?XML>") != std::u16string_view::npos;
  bool begins = !value.empty() && value.front() == u'<';
  bool ends = !value.empty() && value.back() == u'>';
  // "My Host" becomes "<My Host>", which SplitTokens reads back as one token, while "Host" stays
  // bare.
  if (blank && !xml && !begins && !ends) return u"<" + std::u16string(value) + u">";
  return std::u16string(value);
}
