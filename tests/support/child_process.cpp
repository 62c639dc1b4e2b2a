#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/base/executable_path.h"

extern char** environ;

namespace zyl::test {
namespace {

std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Writes all of `data` to `fd`; false when the descriptor refuses it.
bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain fn) { Registry()[name] = fn; }

bool RunChildIfRequested(int argc, char** argv, int* exit_code) {
  if (argc < 3 || std::strcmp(argv[1], "--zyl-child") != 0) return false;
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    fprintf(stderr, "no child entry named %s\n", argv[2]);
    *exit_code = 127;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *exit_code = it->second(args);
  fflush(stdout);
  return true;
}

std::string SelfExe() {
  std::string path = zyl::platform::ExecutablePath();
  if (path.empty()) throw std::runtime_error("the path of this program is unknown");
  return path;
}

std::vector<std::string> ChildArguments(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--zyl-child", name};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

ChildProcess::Run ChildProcess::Finish(const std::string* input, std::chrono::milliseconds timeout) {
  if (input != nullptr) WriteLine(*input);
  CloseInput();
  Run run;
  while (auto line = ReadLine(timeout)) run.output += *line + "\n";
  auto code = Wait(timeout);
  run.code = code ? *code : -1;
  return run;
}

ChildProcess ChildProcess::Start(const std::string& name, const std::vector<std::string>& args) {
  return StartProgram(SelfExe(), ChildArguments(name, args));
}

ChildProcess ChildProcess::StartProgram(const std::string& path, const std::vector<std::string>& args,
                                        const std::vector<std::string>& extra_env) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto close_pipes = [&](bool both) {
    for (int fd : {in_pipe[0], in_pipe[1]}) close(fd);
    if (both)
      for (int fd : {out_pipe[0], out_pipe[1]}) close(fd);
  };
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close_pipes(false);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An entry of extra_env replaces the inherited one of the same name: a
  // program finds the first of duplicates, which would be the inherited one.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : extra_env) replaced = replaced || name_of(extra) == name_of(entry);
    if (!replaced) env_store.push_back(entry);
  }
  for (auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close_pipes(true);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // Only the standard handles: a descriptor of the test (or of CTest)
    // that a child kept open would outlive the test with the child.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = PidfdOpen(pid);
  child.in_fd_ = in_pipe[1];
  child.out_fd_ = out_pipe[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    in_fd_ = other.in_fd_;
    out_fd_ = other.out_fd_;
    buffer_ = std::move(other.buffer_);
    exit_status_ = other.exit_status_;
    other.pid_ = other.pidfd_ = other.in_fd_ = other.out_fd_ = -1;
    other.exit_status_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { Reset(); }

void ChildProcess::Reset() {
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  for (int* fd : {&pidfd_, &in_fd_, &out_fd_})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  pid_ = -1;
  exit_status_.reset();
  buffer_.clear();
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = ReadLine(std::chrono::milliseconds(RemainingMs(deadline)));
    if (!got) return false;
    if (*got == line) return true;
  }
}

bool ChildProcess::WriteLine(const std::string& line) {
  return in_fd_ >= 0 && WriteAll(in_fd_, line + "\n");
}

void ChildProcess::CloseInput() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

void ChildProcess::CloseOutput() {
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  buffer_.clear();
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    const int left = RemainingMs(deadline);
    if (left == 0) return std::nullopt;
    if (pidfd_ >= 0) {
      // Readable when the child has ended; an interruption just looks again.
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, left);
    } else {
      // Without a pidfd (it could not be opened) look again every few ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
    }
  }
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

void ChildProcess::Kill(int signal_number) {
  if (pid_ > 0 && !exit_status_) kill(pid_, signal_number);
}

void ChildSay(const std::string& line) { WriteAll(1, line + "\n"); }

std::optional<std::string> ChildHear(std::chrono::milliseconds timeout) {
  // stdin is read byte by byte so that nothing beyond the line is consumed.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace zyl::test
