#include "platform/files/profile_text.h"

#include <algorithm>

#include "platform/base/utf.h"
#include "platform/base/wide_string.h"

namespace zyl::platform::profile {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// UTF-8 decoding that never fails: each byte of an ill-formed sequence
// becomes U+DC00 + byte, which EncodeAnsi turns back into the byte.
void DecodeAnsi(std::string_view in, std::u16string* out) {
  out->reserve(out->size() + in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t start = i;
    int32_t cp = DecodeUtf8(in, i);
    if (cp < 0) {
      out->push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(in[start])));
      i = start + 1;
    } else {
      AppendUtf16(cp, out);
    }
  }
}

void EncodeAnsi(std::u16string_view in, std::string* out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00), out);
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out->push_back(static_cast<char>(c - 0xDC00));  // a byte kept from decoding
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(0xFFFD, out);
    } else {
      AppendUtf8(c, out);
    }
  }
}

ParsedLine Classify(std::u16string_view text, Line line) {
  ParsedLine parsed;
  parsed.line = line;
  std::u16string_view body = Trim(text.substr(line.begin, line.content - line.begin));
  if (body.empty()) {
    parsed.kind = LineKind::kBlank;
  } else if (body[0] == u'[') {
    parsed.kind = LineKind::kSection;
    size_t close = body.find(u']');
    parsed.name = Trim(body.substr(1, close == std::u16string_view::npos ? body.size() - 1 : close - 1));
  } else if (body[0] == u';') {
    parsed.kind = LineKind::kComment;
  } else {
    parsed.kind = LineKind::kEntry;
    size_t eq = body.find(u'=');
    if (eq == std::u16string_view::npos) {
      parsed.name = body;
    } else {
      parsed.name = Trim(body.substr(0, eq));
      parsed.value = Trim(body.substr(eq + 1));
      parsed.has_value = true;
    }
  }
  return parsed;
}

void AppendEntry(const ParsedLine& entry, std::u16string* out) {
  out->append(entry.name);
  if (entry.has_value) {
    out->push_back(u'=');
    out->append(entry.value);
  }
}

}  // namespace

Document Decode(std::string_view bytes) {
  Document doc;
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF))) {
    bool little = b(0) == 0xFF;
    doc.encoding = little ? Encoding::kUtf16Le : Encoding::kUtf16Be;
    size_t units = (bytes.size() - 2) / 2;
    doc.text.resize(units);
    for (size_t i = 0; i < units; ++i) {
      unsigned lo = b(2 + 2 * i), hi = b(3 + 2 * i);
      doc.text[i] = static_cast<char16_t>(little ? (lo | (hi << 8)) : ((lo << 8) | hi));
    }
    if ((bytes.size() - 2) % 2) doc.tail = std::string(bytes.substr(bytes.size() - 1));
    return doc;
  }
  if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    doc.encoding = Encoding::kAnsiBom;
    bytes.remove_prefix(3);
  }
  DecodeAnsi(bytes, &doc.text);
  return doc;
}

std::string Encode(const Document& doc) {
  std::string out;
  switch (doc.encoding) {
    case Encoding::kAnsiBom:
      out = "\xEF\xBB\xBF";
      [[fallthrough]];
    case Encoding::kAnsi:
      EncodeAnsi(doc.text, &out);
      break;
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be: {
      bool little = doc.encoding == Encoding::kUtf16Le;
      out.reserve(2 + doc.text.size() * 2 + doc.tail.size());
      out += little ? "\xFF\xFE" : "\xFE\xFF";
      for (char16_t c : doc.text) {
        char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        out.push_back(little ? lo : hi);
        out.push_back(little ? hi : lo);
      }
      out += doc.tail;
      break;
    }
  }
  return out;
}

std::vector<ParsedLine> ParseLines(std::u16string_view text) {
  std::vector<ParsedLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    size_t nl = text.find(u'\n', pos);
    if (nl == std::u16string_view::npos) {
      line.content = line.next = text.size();
    } else {
      line.content = (nl > pos && text[nl - 1] == u'\r') ? nl - 1 : nl;
      line.next = nl + 1;
    }
    lines.push_back(Classify(text, line));
    pos = line.next;
  }
  return lines;
}

size_t FindSection(const std::vector<ParsedLine>& lines, std::u16string_view section) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == LineKind::kSection && SameName(lines[i].name, section)) return i;
  return lines.size();
}

size_t SectionEnd(const std::vector<ParsedLine>& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && lines[i].kind != LineKind::kSection) ++i;
  return i;
}

size_t FindKey(const std::vector<ParsedLine>& lines, size_t header, std::u16string_view key) {
  size_t end = SectionEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i)
    if (lines[i].kind == LineKind::kEntry && SameName(lines[i].name, key)) return i;
  return lines.size();
}

namespace {

// The entries of the first section `section`, each followed by a zero:
// "key=value" lines, or the keys alone.
std::u16string ListEntries(const std::vector<ParsedLine>& lines, std::u16string_view section, bool values) {
  std::u16string out;
  size_t header = FindSection(lines, section);
  if (header == lines.size()) return out;
  size_t end = SectionEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i) {
    if (lines[i].kind != LineKind::kEntry) continue;
    if (values) {
      AppendEntry(lines[i], &out);
    } else {
      out.append(lines[i].name);
    }
    out.push_back(u'\0');
  }
  return out;
}

}  // namespace

std::u16string SectionLines(std::u16string_view text, std::u16string_view section) {
  return ListEntries(ParseLines(text), section, true);
}

std::u16string SectionLinesOf(const std::vector<ParsedLine>& lines, std::u16string_view section) {
  return ListEntries(lines, section, true);
}

std::u16string SectionNamesOf(const std::vector<ParsedLine>& lines) {
  std::u16string out;
  for (const ParsedLine& line : lines) {
    if (line.kind != LineKind::kSection) continue;
    out.append(line.name);
    out.push_back(u'\0');
  }
  return out;
}

std::u16string SectionNames(std::u16string_view text) { return SectionNamesOf(ParseLines(text)); }

std::u16string KeyNamesOf(const std::vector<ParsedLine>& lines, std::u16string_view section) {
  return ListEntries(lines, section, false);
}

std::u16string KeyNames(std::u16string_view text, std::u16string_view section) {
  return KeyNamesOf(ParseLines(text), section);
}

const ParsedLine* FindEntry(const std::vector<ParsedLine>& lines, std::u16string_view section,
                            std::u16string_view key) {
  size_t header = FindSection(lines, section);
  if (header == lines.size()) return nullptr;
  size_t at = FindKey(lines, header, key);
  return at == lines.size() ? nullptr : &lines[at];
}

std::u16string_view LineEndOf(std::u16string_view text) {
  size_t nl = text.find(u'\n');
  if (nl != std::u16string_view::npos && (nl == 0 || text[nl - 1] != u'\r')) return u"\n";
  return u"\r\n";
}

bool SetValue(std::u16string* text, std::u16string_view section, std::u16string_view key,
              std::u16string_view value) {
  std::u16string eol(LineEndOf(*text));
  std::vector<ParsedLine> lines = ParseLines(*text);
  size_t header = FindSection(lines, section);
  if (header == lines.size()) {
    std::u16string add;
    if (!text->empty() && text->back() != u'\n') add += eol;
    add += u'[';
    add += section;
    add += u']';
    add += eol;
    add += key;
    add += u'=';
    add += value;
    add += eol;
    text->append(add);
    return true;
  }
  size_t at = FindKey(lines, header, key);
  if (at != lines.size()) {
    const ParsedLine& old = lines[at];
    std::u16string line(old.name);
    line += u'=';
    line += value;
    std::u16string_view current(text->data() + old.line.begin, old.line.content - old.line.begin);
    if (current == line) return false;
    text->replace(old.line.begin, old.line.content - old.line.begin, line);
    return true;
  }
  // Behind the last non-blank line of the section (the header at least).
  size_t last = header;
  size_t end = SectionEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i)
    if (lines[i].kind != LineKind::kBlank) last = i;
  std::u16string line;
  size_t insert = lines[last].line.next;
  if (lines[last].line.next == lines[last].line.content) line += eol;  // last line of the text
  line += key;
  line += u'=';
  line += value;
  line += eol;
  text->insert(insert, line);
  return true;
}

bool DeleteKey(std::u16string* text, std::u16string_view section, std::u16string_view key) {
  std::vector<ParsedLine> lines = ParseLines(*text);
  size_t header = FindSection(lines, section);
  if (header == lines.size()) return false;
  size_t at = FindKey(lines, header, key);
  if (at == lines.size()) return false;
  text->erase(lines[at].line.begin, lines[at].line.next - lines[at].line.begin);
  return true;
}

bool DeleteSection(std::u16string* text, std::u16string_view section) {
  std::vector<ParsedLine> lines = ParseLines(*text);
  size_t header = FindSection(lines, section);
  if (header == lines.size()) return false;
  size_t end = SectionEnd(lines, header);
  size_t stop = end == lines.size() ? text->size() : lines[end].line.begin;
  text->erase(lines[header].line.begin, stop - lines[header].line.begin);
  return true;
}

uint32_t CopyList(std::u16string_view items, char16_t* buffer, uint32_t size) {
  if (size == 0 || buffer == nullptr) return 0;
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  if (items.size() + 1 <= size) {
    std::copy(items.begin(), items.end(), buffer);
    buffer[items.size()] = 0;
    if (items.empty() && size > 1) buffer[1] = 0;
    return static_cast<uint32_t>(items.size());
  }
  uint32_t keep = size - 2;
  std::copy(items.begin(), items.begin() + keep, buffer);
  buffer[keep] = 0;
  buffer[keep + 1] = 0;
  return keep;
}

}  // namespace zyl::platform::profile
