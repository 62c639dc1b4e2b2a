#include "platform/service/service_manager_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/service/service_types.h"

namespace zyl::platform {

std::string ServiceManagerMessage(DWORD state) {
  switch (state) {
    case SERVICE_RUNNING:
      return "READY=1";
    case SERVICE_STOP_PENDING:
      return "STOPPING=1";
    default:
      return "";
  }
}

bool NotifyServiceManager(DWORD state) {
  const std::string message = ServiceManagerMessage(state);
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (message.empty() || socket_name == nullptr) return true;
  const size_t length = std::strlen(socket_name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((socket_name[0] != '/' && socket_name[0] != '@') || length < 2 ||
      length >= sizeof address.sun_path)
    return true;
  std::memcpy(address.sun_path, socket_name, length);
  if (socket_name[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  const socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), address_length);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace zyl::platform
