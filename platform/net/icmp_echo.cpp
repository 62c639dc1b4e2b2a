/*
 * Sends one ICMP echo request over the socket opened at construction and waits for the reply that
 * matches it. A host name is resolved first; then the request is built, checksummed and sent, and
 * incoming packets are filtered until one fits or the time is up. The kind of socket decides
 * whether received data starts with an IPv4 header, whether the checksum is verified here and
 * whether the identifier is compared. The sequence number lives in the object and grows with each
 * request, so a late reply to the previous one does not match.
 */
#include "platform/net/icmp_echo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace zyl::platform {

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kIpHeaderMin = 20;

// A dotted address is parsed without asking the resolver. A name lookup may block, and the
// caller's timeout does not cover it: the deadline is set only after the request is sent.
std::optional<in_addr_t> AddressOf(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
  const in_addr_t address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return address;
}

}  // namespace

IcmpEcho::IcmpEcho() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd_ >= 0) return;
  // Saved at once because the second socket call may overwrite errno; the message reports both
  // failures.
  const int dgram_error = errno;
  fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd_ >= 0) {
    raw_ = true;
    // A raw socket also receives replies meant for other processes; the random identifier tells
    // them apart.
    id_ = static_cast<uint16_t>(std::random_device{}());
    return;
  }
  const int raw_error = errno;
  open_error_ = std::string("no ICMP socket (datagram: ") + strerror(dgram_error) + ", raw: " + strerror(raw_error) + ")";
}

IcmpEcho::~IcmpEcho() {
  if (fd_ >= 0) close(fd_);
}

// Adds big-endian words and folds the carries back in. For the words 0x0800, 0, 0, 1 the sum is
// 0x0801 and the result 0xF7FE. Summed again with that value in place it gives 0xFFFF, so an
// intact packet yields 0.
uint16_t IcmpEcho::Checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool IcmpEcho::IsReply(const uint8_t* packet, size_t length, bool with_ip_header, in_addr_t from,
                       in_addr_t expected_from, std::optional<uint16_t> id, uint16_t sequence) {
  if (from != expected_from) return false;
  if (with_ip_header) {
    if (length < kIpHeaderMin || (packet[0] >> 4) != 4) return false;
    // The low four bits count 32-bit words: 0x45 means 5 * 4 = 20 bytes.
    const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
    const size_t total = static_cast<size_t>(packet[2] << 8 | packet[3]);
    if (header < kIpHeaderMin || total < header || total > length || packet[9] != IPPROTO_ICMP) return false;
    packet += header;
    length = total - header;
  }
  if (length < kIcmpHeader) return false;
  // On a raw socket, a ping to this computer also delivers the request itself, type 8, which is
  // dropped here.
  if (packet[0] != kEchoReply || packet[1] != 0) return false;
  // The kernel checks datagram sockets' replies; a raw socket gets them as
  // they came.
  if (with_ip_header && Checksum(packet, length) != 0) return false;
  const uint16_t got_id = static_cast<uint16_t>(packet[4] << 8 | packet[5]);
  const uint16_t got_sequence = static_cast<uint16_t>(packet[6] << 8 | packet[7]);
  return got_sequence == sequence && (!id || *id == got_id);
}

bool IcmpEcho::Echo(const std::string& host, DWORD timeout_ms, const std::function<bool()>& stopping) {
  if (fd_ < 0) return false;
  const std::optional<in_addr_t> address = AddressOf(host);
  if (!address) return false;
  return Echo(*address, timeout_ms, stopping);
}

bool IcmpEcho::BindSource(in_addr_t source) {
  if (fd_ < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = source;
  return bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) == 0;
}

bool IcmpEcho::Echo(in_addr_t address, DWORD timeout_ms, const std::function<bool()>& stopping) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;

  // Replies to earlier requests that came too late are foreign now.
  uint8_t buffer[1500];
  // Ends at the first error, normally EAGAIN once the queue is empty; without MSG_DONTWAIT it
  // would block there.
  while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
  }

  const uint16_t sequence = ++sequence_;
  uint8_t request[kIcmpHeader] = {kEchoRequest, 0, 0, 0, static_cast<uint8_t>(id_ >> 8), static_cast<uint8_t>(id_),
                                  static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  // Computed while the two checksum bytes are still zero, as the algorithm requires.
  const uint16_t sum = Checksum(request, sizeof request);
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);
  if (raw_) {
    const int ttl = 255;
    setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  if (sendto(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(sizeof request))
    return false;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (stopping && stopping()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices so that `stopping` is asked regularly: a timeout of 250 ms gives slices of
    // about 100, 100 and 50 ms.
    const int ready = poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
    // A failed read or a foreign packet does not end the wait, nor does it extend the deadline.
    if (n < 0) continue;
    if (from_length < sizeof from || from.sin_family != AF_INET) continue;
    if (IsReply(buffer, static_cast<size_t>(n), raw_, from.sin_addr.s_addr, address,
                raw_ ? std::optional<uint16_t>(id_) : std::nullopt, sequence))
      return true;
  }
}

}  // namespace zyl::platform
