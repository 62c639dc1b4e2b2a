// libFuzzer target: the profile-file text model. Any bytes decode and encode
// back to the same bytes; the section reader and the edits end on any text,
// and a key set by an edit reads back with its value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/profile_text.h"

namespace profile = zyl::platform::profile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  profile::Document doc = profile::Decode(bytes);
  if (profile::Encode(doc) != bytes) __builtin_trap();

  // The first decoded line names the section asked for.
  std::u16string_view text = doc.text;
  std::u16string_view section = text.substr(0, std::min<size_t>(text.find(u'\n'), 16));
  std::u16string lines = profile::SectionLines(text, section);
  if (!lines.empty() && lines.back() != u'\0') __builtin_trap();
  profile::SectionNames(text);
  profile::KeyNames(text, section);
  char16_t buffer[64];
  if (profile::CopyList(lines, buffer, 64) > 63) __builtin_trap();

  std::u16string edited(text);
  profile::SetValue(&edited, u"Fuzz", u"Key", u"Value 1");
  std::u16string read = profile::SectionLines(edited, u"Fuzz");
  // The first entry "Key" of the first section "Fuzz" now holds the value.
  for (const profile::ParsedLine& line : [&] {
         std::vector<profile::ParsedLine> all = profile::ParseLines(edited);
         size_t header = profile::FindSection(all, u"Fuzz");
         if (header == all.size()) __builtin_trap();
         size_t at = profile::FindKey(all, header, u"Key");
         if (at == all.size()) __builtin_trap();
         return std::vector<profile::ParsedLine>{all[at]};
       }()) {
    if (line.value != u"Value 1") __builtin_trap();
  }
  profile::DeleteKey(&edited, u"Fuzz", u"Key");
  profile::DeleteSection(&edited, section);
  return 0;
}
