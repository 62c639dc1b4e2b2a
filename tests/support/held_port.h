// A TCP port of this computer that no other process or test takes while the
// object lives, for a listener that a test starts later (in this process or
// in a child). A port merely found free can be taken by any connection or
// test before the listener binds it; a socket bound to it (all addresses,
// address reuse, never listening) holds it instead, and a listener that sets
// address reuse too (the TCP provider's does) binds and listens there beside
// it, as often as it starts again. Only a listener without address reuse
// cannot use the port.
#pragma once

#include <string>

namespace zyl::test {

class HeldTcpPort {
 public:
  // Asks the system for a port; number() is 0 when none could be had.
  HeldTcpPort();
  ~HeldTcpPort();
  HeldTcpPort(const HeldTcpPort&) = delete;
  HeldTcpPort& operator=(const HeldTcpPort&) = delete;

  int number() const { return number_; }
  // The number as text ("" when none could be had), as endpoints take it.
  std::string text() const { return number_ == 0 ? std::string() : std::to_string(number_); }
  std::u16string u16text() const {
    const std::string t = text();
    return std::u16string(t.begin(), t.end());
  }

 private:
  int fd_ = -1;
  int number_ = 0;
};

}  // namespace zyl::test
