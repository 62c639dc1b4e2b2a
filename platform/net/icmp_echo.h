// IcmpEcho: an ICMP echo probe (IPv4, no payload): does a host answer an
// echo request within a time?
//
// The socket is opened by the constructor: an unprivileged ICMP datagram
// socket where the system's ping group range admits the process, else a raw
// ICMP socket (needs the privilege to open one); when neither opens, the
// probe is unavailable and OpenError() says why (the user traces it). A reply
// counts only when it is an echo reply of this probe: its identifier and
// sequence number and its source address match the request; short, damaged
// or foreign packets are skipped.
//
// Owner: its user (a watcher run, one ping call). Threads: one at a time;
// users that ping from several threads hold one probe per thread or call.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/types.h"

namespace zyl::platform {

class IcmpEcho {
 public:
  IcmpEcho();
  // A probe that stays unavailable (the echo supervision is off).
  struct Unopened {};
  explicit IcmpEcho(Unopened) {}
  ~IcmpEcho();
  IcmpEcho(const IcmpEcho&) = delete;
  IcmpEcho& operator=(const IcmpEcho&) = delete;

  bool Available() const { return fd_ >= 0; }
  // True for a raw socket, false for a datagram socket (or none).
  bool Raw() const { return raw_; }
  // Why no socket could be opened (empty when the probe is available).
  const std::string& OpenError() const { return open_error_; }
  // True when `host` (a dotted IPv4 address, else a name whose first IPv4
  // address is taken) answered one echo within `timeout_ms`. An unavailable
  // probe, a host without address or a failed send answer false.
  // `stopping` is asked every 100 ms while waiting; true gives up.
  bool Echo(const std::string& host, DWORD timeout_ms, const std::function<bool()>& stopping = {});
  // Sends from `source` (an address of this computer, network byte order)
  // from now on. False when the probe is unavailable or the system refuses
  // the address.
  bool BindSource(in_addr_t source);
  // The same for an IPv4 address in network byte order.
  bool Echo(in_addr_t address, DWORD timeout_ms, const std::function<bool()>& stopping = {});

  // Checks one received packet against the request (identifier, sequence,
  // source). `with_ip_header`: raw sockets deliver the IPv4 header first.
  // The identifier is not compared when `id` is empty (datagram sockets:
  // the kernel sets it and delivers only this socket's replies).
  static bool IsReply(const uint8_t* packet, size_t length, bool with_ip_header, in_addr_t from,
                      in_addr_t expected_from, std::optional<uint16_t> id, uint16_t sequence);
  // The Internet checksum (one's complement sum of 16-bit words).
  static uint16_t Checksum(const uint8_t* data, size_t length);

 private:
  int fd_ = -1;
  bool raw_ = false;
  uint16_t id_ = 0;  // raw sockets: ours; datagram sockets: the kernel's
  uint16_t sequence_ = 0;
  std::string open_error_;
};

}  // namespace zyl::platform
