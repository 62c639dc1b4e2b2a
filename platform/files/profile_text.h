// The text model of profile (INI) files, as the profile-string functions of
// profile.h read and edit them. Pure functions of their input; any thread.
//
// Bytes and text: a file that begins with a UTF-16 byte-order mark (FF FE or
// FE FF) holds UTF-16 text in that byte order; any other file is in the ANSI
// code page (UTF-8; a UTF-8 byte-order mark is kept). Bytes that are not
// UTF-8 are carried through decoding as the code units U+DC80..U+DCFF and
// encoded back as the same bytes, so lines that an edit does not touch are
// written back byte for byte.
//
// Lines: a line ends at "\n" (a "\r" before it belongs to the line end);
// the text of a line is trimmed of blanks and tab characters. A line whose
// text begins with "[" is a section header (the name runs to the first "]"
// or to the end of the line, trimmed); one that begins with ";" is a
// comment; an empty one is blank. Any other line of a section is an entry:
// key = trimmed text before the first "=", value = trimmed text after it; a
// line without "=" is a key without value. Lines before the first header
// belong to no section. Section and key names are compared ignoring case;
// of two sections or keys with one name the first is the one read and
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::platform::profile {

enum class Encoding { kAnsi, kAnsiBom, kUtf16Le, kUtf16Be };

struct Document {
  Encoding encoding = Encoding::kAnsi;
  std::u16string text;
  // A last odd byte of a UTF-16 file, kept as it stands.
  std::string tail;
};

Document Decode(std::string_view bytes);
std::string Encode(const Document& document);

struct Line {
  size_t begin = 0;     // first code unit of the line
  size_t content = 0;   // end of the line's text (before "\r\n" or "\n")
  size_t next = 0;      // first code unit after the line end
};

enum class LineKind { kBlank, kComment, kSection, kEntry };

struct ParsedLine {
  Line line;
  LineKind kind = LineKind::kBlank;
  std::u16string_view name;   // section name, or the entry's key
  std::u16string_view value;  // the entry's value (empty without "=")
  bool has_value = false;     // the entry holds "="
};

// Every line of the text, in order.
std::vector<ParsedLine> ParseLines(std::u16string_view text);

// Index in `lines` of the header of the first section named `section`, or
// lines.size().
size_t FindSection(const std::vector<ParsedLine>& lines, std::u16string_view section);
// One past the last line of the section whose header is at `header`.
size_t SectionEnd(const std::vector<ParsedLine>& lines, size_t header);
// Index of the first entry `key` of the section at `header`, or lines.size().
size_t FindKey(const std::vector<ParsedLine>& lines, size_t header, std::u16string_view key);

// The entries of the first section `section` as "key=value" (or "key" for
// an entry without "="), each followed by a zero; comments and blank lines
// are left out. Empty when there is no such section.
std::u16string SectionLines(std::u16string_view text, std::u16string_view section);
// The same over lines parsed already.
std::u16string SectionLinesOf(const std::vector<ParsedLine>& lines, std::u16string_view section);
// The section names, or the keys of the first section `section`, each
// followed by a zero.
std::u16string SectionNames(std::u16string_view text);
std::u16string KeyNames(std::u16string_view text, std::u16string_view section);
std::u16string SectionNamesOf(const std::vector<ParsedLine>& lines);
std::u16string KeyNamesOf(const std::vector<ParsedLine>& lines, std::u16string_view section);
// The first entry `key` of the first section `section`, or null.
const ParsedLine* FindEntry(const std::vector<ParsedLine>& lines, std::u16string_view section,
                            std::u16string_view key);

// The line end that new lines of this text get: that of its first line, or
// "\r\n" for a text without any.
std::u16string_view LineEndOf(std::u16string_view text);

// Edits; each answers whether the text changed.
// Sets `key` of `section` to `value`: the first such entry is rewritten
// (its key kept as written), else a line is added behind the section's last
// non-blank line, else the section is appended at the end of the text.
bool SetValue(std::u16string* text, std::u16string_view section, std::u16string_view key,
              std::u16string_view value);
// Removes the first entry `key` of the first section `section`.
bool DeleteKey(std::u16string* text, std::u16string_view section, std::u16string_view key);
// Removes the first section `section`, header and lines.
bool DeleteSection(std::u16string* text, std::u16string_view section);

// Copies zero-separated items into a buffer of `size` code units the way
// the profile functions hand out lists: a list that does not fit is cut to
// size - 2 code units and closed with two zeros; the answer is the number
// of code units written before the final zero.
uint32_t CopyList(std::u16string_view items, char16_t* buffer, uint32_t size);

}  // namespace zyl::platform::profile
