/*
 * Parses and writes the text telegrams the two partners exchange, such as "17>s!srv1!5!3!1":
 * sequence number, type letter, marker, sender and fields. The constructor runs Parse, which
 * splits the text, finds the type in the table and leaves the fields to ParsePayload; the getters
 * then deliver only the payload kind that was read. A type word of 0 means the telegram was
 * rejected. The Write functions build the same form with a fixed length limit, and a "?" marker in
 * place of "!" sets the type's update bit on reading.
 */
#include "redundancy/control/telegram/partner_info.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/base/format.h"

namespace zyl::redundancy {
namespace {

struct TypeEntry {
  char16_t letter;
  DWORD type;
  DWORD update_bit;
  const char* name;
};

// Letters must be lower case and unique, because Parse lowers the text before the lookup. An
// update bit of 0 means that "?" adds nothing to the type word.
constexpr TypeEntry kTypes[] = {
    {u'v', RQ_TYPE_VALUE, RQ_UPDATE_VALUE, "RQ_TYPE_VALUE"},
    {u's', RQ_TYPE_STATE, RQ_UPDATE_STATE, "RQ_TYPE_STATE"},
    {u'a', RQ_TYPE_AS, RQ_UPDATE_AS, "RQ_TYPE_AS"},
    {u'p', RQ_TYPE_PING, 0, "RQ_TYPE_PING"},
    {u'q', RQ_TYPE_QUIT, 0, "RQ_TYPE_QUIT"},
    {u'f', RQ_TYPE_FAILOVER, 0, "RQ_TYPE_FAILOVER"},
    {u'w', RQ_TYPE_WMI, RQ_UPDATE_WMI, "RQ_TYPE_WMI"},
    {u'n', RQ_TYPE_VERSION, RQ_UPDATE_VERSION, "RQ_TYPE_VERSION"},
};

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A token as narrow ASCII for the number readers; other characters become
// a byte that no number contains, so reading stops there.
std::string Narrow(const std::u16string& token) {
  std::string out;
  out.reserve(token.size());
  // Cutting to the low byte instead would turn U+0131 into the digit "1".
  for (char16_t c : token) out.push_back(c < 0x80 ? static_cast<char>(c) : '\x7f');
  return out;
}

// A decimal integer at the token's start (after white space, optional sign),
// as sscanf("%d") reads one, within [min, max]. Trailing text is ignored.
bool ScanInteger(const std::u16string& token, int64_t min, int64_t max, int64_t* value) {
  const std::string text = Narrow(token);
  char* end = nullptr;
  // strtoll sets errno only on failure, so an older ERANGE would otherwise reject a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || v < min || v > max) return false;
  *value = v;
  return true;
}

bool ScanInt(const std::u16string& token, int* value) {
  int64_t v = 0;
  if (!ScanInteger(token, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v)) {
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

// A 32-bit word written signed or unsigned.
bool ScanWord(const std::u16string& token, DWORD* value) {
  // The range covers both notations: "-1" and "4294967295" give the same word.
  int64_t v = 0;
  if (!ScanInteger(token, std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max(),
                   &v)) {
    return false;
  }
  *value = static_cast<DWORD>(v);
  return true;
}

// A finite floating-point number at the token's start, as sscanf("%lf").
bool ScanDouble(const std::u16string& token, double* value) {
  const std::string text = Narrow(token);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan" and returns infinity on overflow; the finite check rejects
  // all of these.
  if (end == text.c_str() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

std::u16string Format(size_t limit, const WCHAR* format, ...) {
  std::vector<WCHAR> buffer(limit + 1, 0);
  va_list args;
  va_start(args, format);
  // Text beyond the limit is cut off, not refused; the buffer's extra element holds the
  // terminator.
  _vsnwprintf_s(buffer.data(), buffer.size(), _TRUNCATE, format, args);
  va_end(args);
  return std::u16string(buffer.data());
}

WCHAR Marker(bool update) { return update ? u'?' : u'!'; }

}  // namespace

const char* PartnerTelegramTypeName(DWORD type) {
  if (type == RQ_TYPE_FORMATERROR) return "RQ_TYPE_FORMATERROR";
  // The comparison is exact, so the caller passes the plain type without an update bit.
  for (const TypeEntry& entry : kTypes) {
    if (entry.type == type) return entry.name;
  }
  return "RQ_TYPE_UNKNOWN";
}

DWORD PartnerUpdateBitOf(DWORD type) {
  for (const TypeEntry& entry : kTypes) {
    if (entry.type == type) return entry.update_bit;
  }
  return 0;
}

CPartnerInfo::CPartnerInfo(const WCHAR* text, size_t length) {
  Parse(text, length);
  // Drops any payload of a rejected telegram, so that the getters fail for it.
  if (type_word_ == 0) payload_ = Payload::kNone;
}

CPartnerInfo::~CPartnerInfo() = default;

void CPartnerInfo::Parse(const WCHAR* text, size_t length) {
  if (text == nullptr) return;
  size_t n = 0;
  while (n < length && text[n] != 0) ++n;

  size_t digits = 0;
  while (digits < n && IsDigit(text[digits])) ++digits;
  // At least one digit and the ">" are required; without them the telegram is rejected before any
  // member is set.
  if (digits == 0 || digits >= n || text[digits] != u'>') return;

  // Sequence numbers are 32-bit; longer digit runs cannot be read.
  uint64_t sequence = 0;
  // Ten digits fit easily into 64 bits, so the range check below sees the true number.
  // "4294967296>" gives -1, but the rest of the telegram is still parsed.
  bool readable = digits <= 10;
  for (size_t i = 0; readable && i < digits; ++i) sequence = sequence * 10 + (text[i] - u'0');
  sequence_ = (readable && sequence <= 0xFFFFFFFFu) ? static_cast<int64_t>(sequence) : -1;

  text_.assign(text + digits + 1, n - digits - 1);
  // This lowers the sender too: "SRV1" is kept as "srv1", so comparing it with a computer name
  // must ignore case.
  for (char16_t& c : text_) c = LowerAscii(c);

  if (text_.size() < 2) return;
  // Only the character right after the type letter decides about the update; later "?" characters
  // merely separate tokens.
  if (text_[1] == u'?') {
    update_wanted_ = true;
  } else if (text_[1] != u'!') {
    return;
  }

  // Tokens between "!" and "?"; runs of separators give no empty tokens.
  std::vector<std::u16string> tokens;
  for (size_t i = 0; i < text_.size();) {
    size_t end = i;
    while (end < text_.size() && text_[end] != u'!' && text_[end] != u'?') ++end;
    if (end > i) tokens.emplace_back(text_, i, end - i);
    i = end + 1;
  }
  if (tokens.size() < 2 || tokens[0].size() != 1) return;
  const TypeEntry* entry = nullptr;
  for (const TypeEntry& candidate : kTypes) {
    if (candidate.letter == tokens[0][0]) entry = &candidate;
  }
  if (entry == nullptr) return;
  sender_ = tokens[1];
  // ParsePayload switches on the plain type, so the update bit may be added only after it has
  // returned.
  type_word_ = entry->type;
  if (!ParsePayload(tokens.data() + 2, tokens.size() - 2)) {
    type_word_ = 0;
    return;
  }
  if (update_wanted_) type_word_ |= entry->update_bit;
}

bool CPartnerInfo::ParsePayload(const std::u16string* tokens, size_t count) {
  // The getters still fail for such a telegram, so a caller must not take their false for a format
  // error.
  if (count == 0) return true;  // valid, without payload
  switch (type_word_) {
    case RQ_TYPE_VALUE:
      if (count < 2 || !ScanDouble(tokens[0], &values_[0]) || !ScanDouble(tokens[1], &values_[1])) {
        return false;
      }
      payload_ = Payload::kValues;
      return true;
    case RQ_TYPE_STATE: {
      int first = 0;
      int second = 0;
      if (count < 2 || !ScanInt(tokens[0], &first) || !ScanInt(tokens[1], &second) || first < 0 ||
          first > 9 || second < 0 || second > 9) {
        return false;
      }
      // The third field may be absent, but one that is present and unreadable rejects the whole
      // telegram.
      if (count >= 3 && !ScanInt(tokens[2], &runtime_flag_)) return false;
      states_[0] = static_cast<WORD>(first);
      states_[1] = static_cast<WORD>(second);
      payload_ = Payload::kStates;
      return true;
    }
    case RQ_TYPE_AS: {
      DWORD as[4] = {0, 0, 0, 0};
      if (count < 2 || !ScanWord(tokens[0], &as[0]) || !ScanWord(tokens[1], &as[1])) {
        return false;
      }
      // Unlike the first two fields, these count as 0 when missing or unreadable.
      for (size_t i = 2; i < 4 && i < count; ++i) {
        if (!ScanWord(tokens[i], &as[i])) as[i] = 0;
      }
      // The third and fourth fields form the high halves: "3!2!1!4" gives 1 * 65536 + 3 = 65539
      // and 4 * 65536 + 2 = 262146.
      words_[0] = as[2] * 65536u + as[0];
      words_[1] = as[3] * 65536u + as[1];
      payload_ = Payload::kWords;
      return true;
    }
    case RQ_TYPE_WMI: {
      DWORD state = 0;
      // One field is enough here, and the check for an empty payload above guarantees that it
      // exists.
      if (!ScanWord(tokens[0], &state)) return false;
      words_[0] = 0xFFFFFFFFu;
      words_[1] = state;
      payload_ = Payload::kWords;
      return true;
    }
    case RQ_TYPE_VERSION: {
      DWORD sender = 0;
      DWORD receiver = 0;
      if (count < 2 || !ScanWord(tokens[0], &sender) || !ScanWord(tokens[1], &receiver)) {
        return false;
      }
      // The order is swapped against the text: the sender's own version comes first there but
      // lands in the second word.
      words_[0] = receiver;
      words_[1] = sender;
      payload_ = Payload::kWords;
      return true;
    }
    default:
      return true;  // ping, quit, failover: fields are ignored
  }
}

// Either pointer may be null when the caller needs only the other value; on false neither target
// is written.
bool CPartnerInfo::GetValues(double* first, double* second) const {
  if (payload_ != Payload::kValues) return false;
  if (first) *first = values_[0];
  if (second) *second = values_[1];
  return true;
}

bool CPartnerInfo::GetStates(WORD* first, WORD* second) const {
  if (payload_ != Payload::kStates) return false;
  if (first) *first = states_[0];
  if (second) *second = states_[1];
  return true;
}

bool CPartnerInfo::GetWords(DWORD* first, DWORD* second) const {
  if (payload_ != Payload::kWords) return false;
  if (first) *first = words_[0];
  if (second) *second = words_[1];
  return true;
}

// "%f" keeps six decimals, so 0.0000001 arrives at the partner as 0.
std::u16string WriteValueTelegram(DWORD sequence, bool update, const std::u16string& sender,
                                  double mine, double partner_seen) {
  return Format(63, u"%u%c%c%c%s%c%f%c%f", sequence, u'>', u'v', Marker(update), sender.c_str(),
                u'!', mine, u'!', partner_seen);
}

// With a ten-digit sequence, one-digit states and a one-digit runtime flag, 19 of the 55
// characters are taken, which leaves 36 for the sender.
std::u16string WriteStateTelegram(DWORD sequence, bool update, const std::u16string& sender,
                                  int mine, int partner_seen, int runtime) {
  return Format(55, u"%u%c%c%c%s%c%d%c%d%c%d", sequence, u'>', u's', Marker(update), sender.c_str(),
                u'!', mine, u'!', partner_seen, u'!', runtime);
}

std::u16string WriteAsTelegram(DWORD sequence, bool update, const std::u16string& sender, int mine,
                               int partner_seen, int my_providers, int partner_providers) {
  return Format(55, u"%u%c%c%c%s%c%d%c%d%c%d%c%d", sequence, u'>', u'a', Marker(update),
                sender.c_str(), u'!', mine, u'!', partner_seen, u'!', my_providers, u'!',
                partner_providers);
}

std::u16string WriteWmiTelegram(DWORD sequence, bool update, const std::u16string& sender,
                                int adapter_state) {
  return Format(55, u"%u%c%c%c%s%c%d", sequence, u'>', u'w', Marker(update), sender.c_str(), u'!',
                adapter_state);
}

// Versions from 0x80000000 up are written as negative numbers; ScanWord accepts those and restores
// the same word.
std::u16string WriteVersionTelegram(DWORD sequence, bool update, const std::u16string& sender,
                                    DWORD mine, DWORD partner_seen) {
  return Format(55, u"%u%c%c%c%s%c%d%c%d", sequence, u'>', u'n', Marker(update), sender.c_str(),
                u'!', static_cast<int>(mine), u'!', static_cast<int>(partner_seen));
}

// Without fields, the reader accepts "17>p!srv1" as valid but offers no payload.
std::u16string WriteBareTelegram(DWORD sequence, char16_t letter, bool update,
                                 const std::u16string& sender) {
  return Format(47, u"%u%c%c%c%s", sequence, u'>', letter, Marker(update), sender.c_str());
}

}  // namespace zyl::redundancy
