// zylwebhost: a small web server that hosts extension libraries.
//
//   zylwebhost [--address A] [--port N] --extension /url/path=/lib/file.so ...
//
// Listens on A (default 127.0.0.1) and port N (default 80; 0 picks a free
// one), loads each extension and answers its URL path with it. Prints
// "ready <port>" once it serves, and ends (terminating the extensions) on
// SIGTERM, SIGINT or the end of its standard input. Its settings (limits,
// anonymous requests) are read from the registry (host_settings.h).
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/webhost/web_host.h"

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  long port = 80;
  CWebHost host;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "zylwebhost: %s needs a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--address") {
      address = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "zylwebhost: bad port %s\n", value.c_str());
        return 2;
      }
    } else if (arg == "--extension") {
      const size_t eq = value.find('=');
      std::string error;
      if (eq == std::string::npos || value[0] != '/' ||
          !host.AddExtension(value.substr(0, eq), value.substr(eq + 1), &error)) {
        std::fprintf(stderr, "zylwebhost: %s\n", error.empty() ? "--extension /path=library" : error.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "zylwebhost: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  // One descriptor per connection beside the libraries' own: the soft limit
  // goes up to the hard one.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string error;
  if (!host.Start(address, static_cast<uint16_t>(port), WebHostSettings::Read(), &error)) {
    std::fprintf(stderr, "zylwebhost: %s\n", error.c_str());
    host.Stop();
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(host.Port()));
  std::fflush(stdout);
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  bool stdin_open = true;
  for (;;) {
    // Without a bound: the host serves until it is told to end.
    if (poll(fds, stdin_open ? 2 : 1, -1) < 0) continue;
    if (fds[0].revents & POLLIN) break;
    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
    }
  }
  host.Stop();
  close(signal_fd);
  std::fflush(nullptr);
  // Threads of the platform libraries that the extensions brought in
  // (COM, remoting) still run: the process ends without tearing the
  // libraries' static state down under them.
  _exit(0);
}
