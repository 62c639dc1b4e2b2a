/*
 * Holds a port through a bound socket that stays open for the object's life.
 */
#include "tests/support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zyl::test {

HeldTcpPort::HeldTcpPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  const int reuse = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  // The zeroed sin_port lets the kernel choose; getsockname then overwrites `address` with the
  // chosen port. If either fails, number_ stays 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    number_ = ntohs(address.sin_port);
}

HeldTcpPort::~HeldTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zyl::test
