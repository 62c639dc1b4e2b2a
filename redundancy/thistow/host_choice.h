// The host choice of a multiplexer's notification request: from the state
// pair of two redundant hosts, the preferred host and what was reported
// before, which host the multiplexer should use. Told values and trace lines
// go to the caller's sink.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zyl::redundancy {

// QvMossgraveEnum of the type library.
enum QvMossgraveEnum : int32_t {
  QVREDUNDANCYNOTIFY_UNINITIALIZED = 0,
  QVREDUNDANCYNOTIFY_PC1 = 1,
  QVREDUNDANCYNOTIFY_PC2 = 2,
  QVREDUNDANCYNOTIFY_FAULT = 3,
};

class HostChoiceSink {
 public:
  virtual ~HostChoiceSink() = default;
  // Tells the multiplexer a value (its answer is not looked at).
  virtual void Tell(QvMossgraveEnum value) = 0;
  virtual void Trace(const std::string& line) = 0;
};

// What a request remembers between two choices.
struct HostChoiceState {
  int32_t state1 = 0;  // MossgraveEnum of host 1
  int32_t state2 = 0;
  QvMossgraveEnum reported = QVREDUNDANCYNOTIFY_UNINITIALIZED;
};

struct HostChoiceInput {
  std::string host1;      // names as the notification carries them
  std::string host2;
  std::string preferred;  // empty: no preferred host
  int32_t state1 = 0;
  int32_t state2 = 0;
};

// Decides and, with `notify`, tells the multiplexer (request identifier
// `id` in the trace lines). An unchanged pair changes nothing. Without
// `notify` the reported value stays. Returns the reported value afterwards.
QvMossgraveEnum ChooseHost(HostChoiceState* state, const HostChoiceInput& in, int32_t id,
                           bool notify, HostChoiceSink* sink);

// A notification that names the request's two hosts in the opposite order
// (compared without case) is turned round: true when `name1`/`state1` and
// `name2`/`state2` were swapped. Nothing happens unless both hosts are known.
bool TurnToRequestOrder(std::u16string_view host1, std::u16string_view host2,
                        std::u16string* name1, int32_t* state1, std::u16string* name2,
                        int32_t* state2);

}  // namespace zyl::redundancy
