/*
 * Feeds arbitrary bytes to the telegram readers and checks properties that hold for any input,
 * answering false on a violation. PartnerInfoInput parses the bytes as text, checks that the
 * getters agree with the type, and sends states through the writer and the parser again.
 * TelegramCodecInput does the same kind of round trip one layer below, on whole encoded blocks.
 */
#include "redundancy/control/telegram/fuzz/telegram_fuzz_entries.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "redundancy/control/telegram/partner_info.h"
#include "redundancy/control/telegram/telegram_codec.h"

namespace zyl::redundancy::fuzz {

bool PartnerInfoInput(const uint8_t* data, size_t size) {
  // An odd last byte is dropped: 7 bytes give 3 characters.
  std::vector<WCHAR> text(size / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<WCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  CPartnerInfo info(text.data(), text.size());
  double v1 = 0, v2 = 0;
  WORD s1 = 0, s2 = 0;
  DWORD w1 = 0, w2 = 0;
  const bool has_values = info.GetValues(&v1, &v2);
  const bool has_states = info.GetStates(&s1, &s2);
  const bool has_words = info.GetWords(&w1, &w2);
  // A type word of 0 marks a rejected telegram, which must not offer fields even if some were read
  // before the rejection.
  if (info.TypeWord() == 0) return !has_values && !has_states && !has_words;
  if (std::string(PartnerTelegramTypeName(info.Type())) == "RQ_TYPE_UNKNOWN") return false;
  if (info.Sender().empty() || info.Sender().find_first_of(u"!?") != std::u16string::npos) {
    return false;
  }
  // The bools add up as 0 or 1, so this demands at most one kind of payload.
  if (has_values + has_states + has_words > 1) return false;
  if (has_values) {
    if (!std::isfinite(v1) || !std::isfinite(v2)) return false;
  }
  if (has_states && (s1 > 9 || s2 > 9)) return false;
  // What the writers make of the parsed fields parses to the same fields
  // (values as "%f" writes them), unless the sender's name was too long.
  const DWORD sequence = static_cast<DWORD>(info.Sequence() < 0 ? 0 : info.Sequence());
  if (has_states) {
    const std::u16string again = WriteStateTelegram(sequence, info.UpdateWanted(), info.Sender(),
                                                    s1, s2, info.RuntimeFlag());
    CPartnerInfo reread(again.data(), again.size());
    WORD r1 = 0, r2 = 0;
    // A long sender can push the states out of the length limit, and then GetStates fails and
    // nothing is compared. A cut cannot alter a state, since each is a single digit.
    if (reread.GetStates(&r1, &r2) && (r1 != s1 || r2 != s2 || reread.Sender() != info.Sender())) {
      return false;
    }
  }
  return true;
}

bool TelegramCodecInput(const uint8_t* data, size_t size) {
  std::u16string text;
  const HRESULT hr = DecodeTelegram(data, size, &text);
  if (hr == S_OK) {
    TelegramHeader header;
    if (ParseTelegramHeader(data, size, &header) != S_OK) return false;
    // The sum is formed in 64 bits so that large header sizes cannot wrap around to the block's
    // size.
    if (static_cast<uint64_t>(header.header_size) + header.stored_size != size) return false;
  } else if (hr != kTelegramNoHeader) {
    // A failed decode must not leave partial text behind.
    return FAILED(hr) && text.empty();
  }
  // The text goes to EncodeForPeer as a terminated string, so an embedded null would end it early
  // and spoil the round trip.
  if (text.find(u'\0') != std::u16string::npos) return false;
  std::vector<BYTE> block;
  if (EncodeForPeer(text.c_str(), &block, true) != S_OK) return false;
  std::u16string again;
  if (DecodeTelegram(block.data(), block.size(), &again) != S_OK || again != text) return false;
  return true;
}

}  // namespace zyl::redundancy::fuzz
