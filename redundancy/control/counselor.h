// CCounselor: suggests master once the partner has announced its shutdown.
// The RPC handler clears the flag on every accepted partner telegram but the
// quit telegram and sets it when the partner is lost; a quit telegram sets it. The pacer consults
// the suggestion on at most four ticks after each change, and again after
// the last partner link is lost while the shutdown is known: the tries spent
// while the stopping partner was still linked could not make this side
// master. Guarded by the driver's object lock (callers hold it).
#pragma once

#include <functional>
#include <string>

namespace zyl::redundancy {

class CCounselor {
 public:
  using TraceFn = std::function<void(const std::string&)>;
  explicit CCounselor(TraceFn trace) : trace_(std::move(trace)) {}

  void Update(bool partner_shutdown);
  int Suggestion() const { return suggestion_; }
  // Counts one consultation; false once four have been counted since the
  // last change.
  bool Consult();
  // The last partner link is gone: with the partner's shutdown known, the
  // pacer gets four more tries.
  void LinksLost();

 private:
  void Analysis();

  TraceFn trace_;
  bool partner_shutdown_ = false;
  int suggestion_ = 0;
  int evaluations_ = 0;
};

}  // namespace zyl::redundancy
