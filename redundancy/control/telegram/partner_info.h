// Partner telegrams: the short texts that the two redundancy controls of a
// pair exchange over every channel between them (RPC, redundancy LAN, serial
// cable).
//
//   <sequence> ">" <letter> <marker> <sender> { "!" <field> }
//
// The marker is "?" when the sender wants an answer with the receiver's data
// and "!" otherwise. CPartnerInfo parses one received text; the Write*
// functions build the texts that the driver and the links send. An invalid
// telegram is not an error: its type word is 0 and every reader drops it.
// Objects are immutable after construction and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace zyl::redundancy {

// Type numbers of the telegram letters; each is also the driver's flag for
// sending that telegram.
enum PartnerTelegramType : DWORD {
  RQ_TYPE_FORMATERROR = 0,
  RQ_TYPE_VALUE = 0x1,      // 'v'
  RQ_TYPE_STATE = 0x2,      // 's'
  RQ_TYPE_AS = 0x4,         // 'a'
  RQ_TYPE_PING = 0x8,       // 'p'
  RQ_TYPE_QUIT = 0x10,      // 'q'
  RQ_TYPE_FAILOVER = 0x20,  // 'f'
  RQ_TYPE_WMI = 0x40,       // 'w'
  RQ_TYPE_VERSION = 0x80,   // 'n'
};
// Update-request bits: ORed into the type word when the marker was "?".
enum PartnerUpdateBit : DWORD {
  RQ_UPDATE_VALUE = 0x100,
  RQ_UPDATE_STATE = 0x200,
  RQ_UPDATE_AS = 0x800,
  RQ_UPDATE_WMI = 0x4000,
  RQ_UPDATE_VERSION = 0x8000,
};
// Sequence number of pings and quit telegrams.
constexpr DWORD kUnsequencedTelegram = 32768;
// Sequence numbers of the other telegrams run modulo this.
constexpr DWORD kTelegramSequenceModulo = 16384;

// Trace name of a type number ("RQ_TYPE_UNKNOWN" for others).
const char* PartnerTelegramTypeName(DWORD type);
// The update bit of a type (0 for types without one).
DWORD PartnerUpdateBitOf(DWORD type);

class CPartnerInfo {
 public:
  // `text` may be null (invalid telegram); at most `length` characters are
  // read, and the text also ends at a zero character.
  CPartnerInfo(const WCHAR* text, size_t length);
  virtual ~CPartnerInfo();
  CPartnerInfo(const CPartnerInfo&) = delete;
  CPartnerInfo& operator=(const CPartnerInfo&) = delete;

  // Type number ORed with its update bit when asked for; 0 when invalid.
  DWORD TypeWord() const { return type_word_; }
  // The type number alone.
  DWORD Type() const { return type_word_ & 0xFF; }
  // -1 when it could not be read.
  int64_t Sequence() const { return sequence_; }
  // Lower case.
  const std::u16string& Sender() const { return sender_; }
  // The text after ">", lower case.
  const std::u16string& Text() const { return text_; }
  bool UpdateWanted() const { return update_wanted_; }
  int RuntimeFlag() const { return runtime_flag_; }

  // Value telegram: (sender's value, receiver's value as the sender sees it).
  bool GetValues(double* first, double* second) const;
  // State telegram: (sender's state, receiver's state as the sender sees it).
  bool GetStates(WORD* first, WORD* second) const;
  // AS: (providers * 65536 + AS) of the sender, then of the receiver as seen;
  // WMI: (0xFFFFFFFF, adapter state); version: (receiver's version as seen,
  // sender's version).
  bool GetWords(DWORD* first, DWORD* second) const;

 private:
  enum class Payload { kNone, kValues, kStates, kWords };
  void Parse(const WCHAR* text, size_t length);
  bool ParsePayload(const std::u16string* tokens, size_t count);

  std::u16string text_;
  DWORD type_word_ = 0;
  std::u16string sender_;
  int64_t sequence_ = -1;
  bool update_wanted_ = false;
  int runtime_flag_ = 0;
  Payload payload_ = Payload::kNone;
  double values_[2] = {0, 0};
  WORD states_[2] = {0, 0};
  DWORD words_[2] = {0, 0};
};

// Writers, with the exact formats and length limits of the telegrams (63
// characters for value, 55 for state, AS, WMI and version, 47 for the
// others). `sequence` is written as given.
std::u16string WriteValueTelegram(DWORD sequence, bool update, const std::u16string& sender,
                                  double mine, double partner_seen);
std::u16string WriteStateTelegram(DWORD sequence, bool update, const std::u16string& sender,
                                  int mine, int partner_seen, int runtime);
std::u16string WriteAsTelegram(DWORD sequence, bool update, const std::u16string& sender, int mine,
                               int partner_seen, int my_providers, int partner_providers);
std::u16string WriteWmiTelegram(DWORD sequence, bool update, const std::u16string& sender,
                                int adapter_state);
std::u16string WriteVersionTelegram(DWORD sequence, bool update, const std::u16string& sender,
                                    DWORD mine, DWORD partner_seen);
// Ping ('p'), quit ('q') or failover ('f').
std::u16string WriteBareTelegram(DWORD sequence, char16_t letter, bool update,
                                 const std::u16string& sender);

}  // namespace zyl::redundancy
