// IcmpEcho: the echo probe of one watcher run. It asks whether a client's
// host still answers an ICMP echo request (IPv4, no payload).
//
// The socket is opened once per run: an unprivileged ICMP datagram socket
// where the system's ping group range admits the process, else a raw ICMP
// socket (needs the privilege to open one); when neither opens, the probe
// is unavailable (one trace line) and the watcher leaves the echo
// supervision off. A reply counts only when it is an echo reply of this
// probe: its identifier and sequence number and its source address match
// the request; short, damaged or foreign packets are skipped.
//
// Owner: the watcher thread's run (on its stack). Threads: that thread only.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/types.h"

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
  // True when `host` (a dotted IPv4 address, else a name whose first IPv4
  // address is taken) answered one echo within `timeout_ms`. An unavailable
  // probe, a host without address or a failed send answer false.
  // `stopping` is asked every 100 ms while waiting; true gives up.
  bool Echo(const std::string& host, DWORD timeout_ms, const std::function<bool()>& stopping = {});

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
};
