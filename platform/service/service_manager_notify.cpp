#include "platform/service/service_manager_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <cstring>

#include "platform/service/service_types.h"

extern char** environ;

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

bool SystemManagerStopping() {
  const char* command = std::getenv("ZYL_SYSTEM_STATE_COMMAND");
  if (command == nullptr || command[0] == '\0') command = "systemctl";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "systemctl";
  char arg1[] = "is-system-running";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, command, &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  std::string answer;
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{out[0], POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || answer.size() > 256) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer == "stopping";
}

}  // namespace zyl::platform
