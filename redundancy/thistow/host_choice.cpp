/*
 * Turns a pair of host states into the value a multiplexer is told. ChooseHost returns at once
 * when the pair equals the stored one; otherwise a Chooser starts from the value reported last and
 * applies either a fixed table or, with a preferred host, rules written from that host's side. The
 * last value told becomes the reported one and is stored with the pair for the next call.
 * TurnToRequestOrder stands apart and only puts a notification's names and states into the
 * request's order. Nothing here locks, so the caller must keep two calls on the same state apart.
 */
#include "redundancy/thistow/host_choice.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "platform/base/wide_string.h"

namespace zyl::redundancy {

namespace {

constexpr int32_t kUninit = 0, kMaster = 2, kStandby = 3, kFault = 4,
                  kDisconnected = 5;

// States 0 and 1 and those above 5 are neither available nor down. In Preferred such a state never
// attracts a connection, but it does not end an existing one either.
bool Available(int32_t s) { return s == kMaster || s == kStandby; }
bool Down(int32_t s) { return s == kFault || s == kDisconnected; }

std::string Format(const char* format, ...) {
  // vsnprintf cuts a longer line at 1023 characters and still terminates it, so long host names
  // shorten the trace line and do no more.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return line;
}

// The value without a preferred host; `reported` where the table keeps it.
QvMossgraveEnum FromTable(int32_t s1, int32_t s2, QvMossgraveEnum reported) {
  constexpr QvMossgraveEnum U = QVREDUNDANCYNOTIFY_UNINITIALIZED, P1 = QVREDUNDANCYNOTIFY_PC1,
                            P2 = QVREDUNDANCYNOTIFY_PC2, F = QVREDUNDANCYNOTIFY_FAULT;
  // Rows state 1, columns state 2 (0 .. 5); U in the FAULT/FAULT cell
  // stands for "unchanged".
  static constexpr QvMossgraveEnum kTable[6][6] = {
      {U, P2, P2, P2, F, F},  {P1, F, F, F, P1, P1}, {P1, F, F, P1, P1, P1},
      {P1, F, P2, F, P1, P1}, {F, P2, P2, P2, U, F}, {F, P2, P2, P2, F, F},
  };
  // Keeps the table index within 0 .. 5; a state outside that range, such as 7, gives FAULT.
  if (s1 < kUninit || s1 > kDisconnected || s2 < kUninit || s2 > kDisconnected) return F;
  // Two faulted hosts give no reason to move, so the last value stands: after PC1, the pair (4, 4)
  // yields PC1 again.
  if (s1 == kFault && s2 == kFault) return reported;
  // Example: states 2 and 3 read row 2, column 3 and give PC1; swapped, row 3, column 2 gives PC2.
  return kTable[s1][s2];
}

const char* ValueName(QvMossgraveEnum v) {
  switch (v) {
    case QVREDUNDANCYNOTIFY_PC1:
      return "QVREDUNDANCYNOTIFY_PC1";
    case QVREDUNDANCYNOTIFY_PC2:
      return "QVREDUNDANCYNOTIFY_PC2";
    default:
      return "QVREDUNDANCYNOTIFY_FAULT";
  }
}

// The rules with a preferred host, seen from the preferred host: `own` and
// `other` are the preferred and the surrogate host, `kOwn`/`kOther` the values
// that name them, `own_no`/`other_no` their numbers in the trace texts.
struct PreferredView {
  // Both names are references into the caller's HostChoiceInput, so a view must not outlive it.
  const std::string& own_name;
  const std::string& other_name;
  int32_t own;
  int32_t other;
  QvMossgraveEnum use_own;
  QvMossgraveEnum use_other;
  int own_no;
  int other_no;
};

class Chooser {
 public:
  Chooser(int32_t id, bool notify, HostChoiceSink* sink, QvMossgraveEnum reported)
      : id_(id), notify_(notify), sink_(sink), value_(reported) {}

  QvMossgraveEnum value() const { return value_; }

  // Tells each value in order, with notify only.
  void TellAll(std::initializer_list<QvMossgraveEnum> values) {
    // Leaving before the loop also keeps `value_` as it was, which is how a choice without
    // `notify` leaves the reported value alone.
    if (!notify_) return;
    for (QvMossgraveEnum v : values) {
      sink_->Trace(Format("Thistow:Notifying multiplexer (ID:%d) with state %s.\n", id_,
                          ValueName(v)));
      sink_->Tell(v);
      // Set after each Tell, so after {FAULT, PC1} the reported value is PC1.
      value_ = v;
    }
  }

  void NoPreferred(int32_t s1, int32_t s2) {
    // Kept before `value_` changes, because the table's FAULT/FAULT cell and the check for a
    // direct change of host both need the old value.
    const QvMossgraveEnum reported = value_;
    const QvMossgraveEnum v = FromTable(s1, s2, reported);
    if (!notify_) return;
    // A change from one host straight to the other passes through FAULT. With PC1 reported and the
    // pair now (3, 2), the multiplexer is told FAULT and then PC2.
    if ((v == QVREDUNDANCYNOTIFY_PC1 && reported == QVREDUNDANCYNOTIFY_PC2) ||
        (v == QVREDUNDANCYNOTIFY_PC2 && reported == QVREDUNDANCYNOTIFY_PC1)) {
      sink_->Trace(Format("Thistow:Notifying multiplexer (ID:%d) with state 3 = "
                          "QVREDUNDANCYNOTIFY_FAULT by intermediate layer.\n",
                          id_));
      sink_->Tell(QVREDUNDANCYNOTIFY_FAULT);
    }
    sink_->Trace(Format("Thistow:Notifying multiplexer (ID:%d) with state %d.\n", id_, v));
    sink_->Tell(v);
    value_ = v;
  }

  // Branches on where the multiplexer is now: on the surrogate, nowhere, or on the preferred host.
  // Example: host 2 is preferred, PC2 is reported and the pair becomes (2, 5). Seen from host 2,
  // `own` is 5 and `other` is 2, so it is told FAULT and then PC1.
  void Preferred(const PreferredView& p) {
    const char* own = p.own_name.c_str();
    const char* other = p.other_name.c_str();
    // With both hosts in fault the current connection is kept, as in the table. One fault and one
    // disconnect (4 and 5), or two disconnects, do not count as this case and end the connection.
    const bool both_fault = p.own == kFault && p.other == kFault;
    if (value_ == p.use_other) {
      // The preferred host wins as soon as it is available, even while the surrogate still works.
      if (Available(p.own)) {
        Trace("Thistow:I'm connected to Host%d(%s). My preferred Host%d(%s) is available again. "
              "Reconnect. (ID:%d).\n",
              p.other_no, other, p.own_no, own, id_);
        TellAll({QVREDUNDANCYNOTIFY_FAULT, p.use_own});
      } else if (!both_fault && Down(p.other)) {
        Trace("Thistow:I'm connected to Host%d(%s) but now it's down. My prefered server "
              "Host%d(%s) is also down. Disconnect. (ID:%d).\n",
              p.other_no, other, p.own_no, own, id_);
        TellAll({QVREDUNDANCYNOTIFY_FAULT});
      }
    } else if (value_ == QVREDUNDANCYNOTIFY_FAULT || value_ == QVREDUNDANCYNOTIFY_UNINITIALIZED) {
      if (Available(p.own)) {
        Trace("Thistow:I'm not connected, but my prefered server Host%d(%s) is available now. "
              "Connect. (ID:%d).\n",
              p.own_no, own, id_);
        TellAll({p.use_own});
      } else if (Available(p.other)) {
        Trace("Thistow:I'm not connected, but my surrogate server Host%d(%s) is available now. "
              "Connect. (ID:%d).\n",
              p.other_no, other, id_);
        TellAll({p.use_other});
      } else {
        sink_->Trace(
            Format("Thistow:I'm not connected. Still no server available. (ID:%d).\n", id_));
      }
    } else if (value_ == p.use_own) {
      if (!both_fault && Down(p.own)) {
        if (Available(p.other)) {
          Trace("Thistow:I'm connected to my preferred Host%d(%s) which is down now. My "
                "surrogate Host%d(%s) is available. Reconnect. (ID:%d).\n",
                p.own_no, own, p.other_no, other, id_);
          TellAll({QVREDUNDANCYNOTIFY_FAULT, p.use_other});
        } else {
          Trace("Thistow:I'm connected to my preferred Host%d(%s) which is down now. My "
                "surrogate Host%d(%s) is also down. Disconnect. (ID:%d).\n",
                p.own_no, own, p.other_no, other, id_);
          TellAll({QVREDUNDANCYNOTIFY_FAULT});
        }
      }
    } else {
      // Reached only by a reported value outside the four of the enum; nothing is told and the
      // value stays.
      sink_->Trace(Format("Thistow: INVALID STATE IN IMAGE (State:%d).\n", value_));
    }
  }

 private:
  // A decision's explanation, written with notify only (as its values).
  template <typename... Args>
  void Trace(const char* format, Args... args) {
    if (notify_) sink_->Trace(Format(format, args...));
  }

  int32_t id_;
  bool notify_;
  HostChoiceSink* sink_;
  QvMossgraveEnum value_;
};

}  // namespace

QvMossgraveEnum ChooseHost(HostChoiceState* state, const HostChoiceInput& in, int32_t id,
                           bool notify, HostChoiceSink* sink) {
  // A fresh state holds the pair (0, 0) and UNINITIALIZED, so a first notification with two
  // uninitialized hosts is answered without telling anything.
  if (in.state1 == state->state1 && in.state2 == state->state2) return state->reported;
  Chooser chooser(id, notify, sink, state->reported);
  // The preferred name is compared exactly, case included. If it matches neither host, no rule
  // runs and nothing is told, but the new pair is still stored.
  if (in.preferred.empty()) {
    chooser.NoPreferred(in.state1, in.state2);
  } else if (in.preferred == in.host1) {
    chooser.Preferred({in.host1, in.host2, in.state1, in.state2, QVREDUNDANCYNOTIFY_PC1,
                       QVREDUNDANCYNOTIFY_PC2, 1, 2});
  } else if (in.preferred == in.host2) {
    chooser.Preferred({in.host2, in.host1, in.state2, in.state1, QVREDUNDANCYNOTIFY_PC2,
                       QVREDUNDANCYNOTIFY_PC1, 2, 1});
  }
  // Stored without `notify` too, so a later call with `notify` and the same pair counts as
  // unchanged and tells nothing.
  state->state1 = in.state1;
  state->state2 = in.state2;
  state->reported = chooser.value();
  return state->reported;
}

bool TurnToRequestOrder(std::u16string_view host1, std::u16string_view host2,
                        std::u16string* name1, int32_t* state1, std::u16string* name2,
                        int32_t* state2) {
  if (host1.empty() || host2.empty()) return false;
  const auto same = [](std::u16string_view a, std::u16string_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  // Swaps only when both names match crosswise and neither already stands in its place. For a
  // request (A, B), the notification (b, a) is turned round, while (a, b) or (b, c) stays. With
  // two equal host names the first test already stops the swap.
  if (same(*name1, host1) || same(*name2, host2) || !same(*name2, host1) || !same(*name1, host2)) {
    return false;
  }
  std::swap(*name1, *name2);
  std::swap(*state1, *state2);
  return true;
}

}  // namespace zyl::redundancy
