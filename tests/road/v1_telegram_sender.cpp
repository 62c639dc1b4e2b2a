// An agent of the older generation, as far as the installed discovery tests
// need one: it multicasts the unsecured (V1) join telegram of a computer
// into the discovery group from the test host it runs in.
//
//   v1_telegram_sender <local address> <computer name> <group> <port> <count>
// Sends the telegram `count` times, 200 ms apart; says "sent <n>" with the
// number that left, and ends with 0 when all did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/tele_buffer2.h"
#include "platform/base/utf.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: v1_telegram_sender LOCAL NAME GROUP PORT COUNT\n");
    return 2;
  }
  const std::string local = argv[1], name = argv[2], group = argv[3];
  const int port = std::atoi(argv[4]), count = std::atoi(argv[5]);
  const std::u16string body = zyl::platform::Utf8ToUtf16Lossy(
      "<UBXComputer><Computer>" + name + "</Computer><Domain>road.test</Domain><State>Connected</State>"
      "<UBX>V00.00.00.00_00.00.00.00</UBX><Event>JoinMulticast</Event><IP>" + local +
      "</IP><IPMask>255.255.255.0</IPMask><SecMode>0</SecMode></UBXComputer>");
  zyl::agent::CTeleBuffer2 codec(1);
  DWORD length = 0;
  if (FAILED(codec.Encode(body.c_str(), u"*", &length, 0, 2))) return 3;

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 4;
  in_addr from{};
  inet_pton(AF_INET, local.c_str(), &from);
  const unsigned char ttl = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return 4;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (sendto(fd, codec.Data(), length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(length))
      ++sent;
  }
  close(fd);
  std::printf("sent %d\n", sent);
  return sent == count ? 0 : 5;
}
