/*
 * Reads one section of a profile file line by line, finds the lowest unused numbered key and
 * writes one XML element. The reader stops as soon as its callback refuses a line and passes that
 * refusal on to its caller. Only the section buffer outlives a call, and it belongs to the calling
 * thread.
 */
#include "distribution/service/dist_table.h"

#include <bitset>

#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_xml.h"
#include "platform/files/profile.h"

namespace {
constexpr DWORD kSectionChars = 32767;
}

bool ReadDcfSection(const std::u16string& file, const std::u16string& section,
                    const std::function<bool(std::u16string_view line)>& line) {
  // One 64 KiB buffer per thread, zeroed and reused for every section; the
  // lines are copied out before they are handed on, since readers nest (the
  // reader of the server types reads each type's sections from its lines).
  thread_local std::u16string buffer;
  buffer.assign(kSectionChars + 1, u'\0');
  DWORD length = GetPrivateProfileSectionW(section.c_str(), buffer.data(), kSectionChars, file.c_str());
  if (length == kSectionChars - 2)
    DistTrace(kDistTraceWarning, kDistLevelFiles, u"ReadDcfSection - Sec[%s], SrcFile:%s: cut at %d characters",
              section.c_str(), file.c_str(), static_cast<int>(kSectionChars));
  // The length leaves out the NUL that closes the list; taking one character more brings it in, so
  // the search for a line's end finds one, and an empty section yields no lines.
  const std::u16string lines(buffer.data(), length + 1);
  size_t pos = 0;
  while (pos < lines.size() && lines[pos] != u'\0') {
    size_t end = lines.find(u'\0', pos);
    if (!line(std::u16string_view(lines).substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return true;
}

std::u16string NextFreeDcfKey(const std::vector<std::u16string>& keys, size_t drop,
                              const char16_t* name) {
  std::bitset<10000> taken;
  for (const std::u16string& key : keys) {
    if (key.empty()) continue;
    uint64_t number = 0;
    bool too_big = false;
    for (size_t i = drop; i < key.size() && key[i] >= u'0' && key[i] <= u'9'; ++i) {
      number = number * 10 + (key[i] - u'0');
      // Leaving above 9999 keeps a long run of digits from overflowing and the index inside the
      // bitset, whose set() throws beyond its size.
      if (number > 9999) {
        too_big = true;
        break;
      }
    }
    // A key without digits there takes 0, which the search below skips. With drop 3, "Srv1",
    // "Srv3" and "Srv" take 1, 3 and 0, so the answer ends in 2.
    if (!too_big) taken.set(number);
  }
  for (size_t n = 1; n < 10000; ++n)
    if (!taken.test(n)) {
      std::u16string out(name);
      std::string digits = std::to_string(n);
      out.append(digits.begin(), digits.end());
      return out;
    }
  return std::u16string();
}

void AppendXmlItem(std::u16string* text, const char16_t* element,
                   std::initializer_list<std::pair<const char16_t*, const std::u16string*>> attributes) {
  *text += u"<";
  *text += element;
  for (const auto& [name, value] : attributes) {
    *text += u" ";
    *text += name;
    *text += u"=\"";
    *text += XmlEscape(*value);
    *text += u"\"";
  }
  *text += u" />\n";
}
