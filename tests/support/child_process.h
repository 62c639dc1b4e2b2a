// Child processes for cross-process tests.
//
// A test binary doubles as its own child: ZYL_CHILD(name) registers an entry
// point, and ChildProcess::Start(name) runs the same executable with
// "--zyl-child name args..." so that the child has the test's code and the
// parent's environment (ZYL_ROOT included). Parent and child talk over the
// child's stdin/stdout in lines; every read has a time-out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zyl::test {

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain fn);
};

// Runs the registered child `name` if argv asks for one; returns true and sets
// *exit_code in that case.
bool RunChildIfRequested(int argc, char** argv, int* exit_code);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();

  // Starts this test binary as the registered child `name`.
  static ChildProcess Start(const std::string& name, const std::vector<std::string>& args = {});
  // Starts any program. `extra_env` entries are "NAME=value"; each replaces
  // an inherited variable of the same name.
  static ChildProcess StartProgram(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<std::string>& extra_env = {});

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Next line the child wrote to stdout (without the newline), or nothing when
  // the time-out passed or the child closed stdout first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one equals `line`; false on time-out or end of output.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
  // Writes a line to the child's stdin.
  bool WriteLine(const std::string& line);
  // Closes the child's stdin (the child sees end of input).
  void CloseInput();
  // Closes our end of the child's stdout: the child's next write there
  // fails as it would once its reader has gone.
  void CloseOutput();

  // Waits for the child to end. Returns the exit code, or 128+signal when a
  // signal ended it; nothing when the time-out passed first.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int signal_number = 9);

  // What a command-line program did, run to its end by Finish.
  struct Run {
    int code = -1;       // exit code; -1 when it did not end in time
    std::string output;  // every line it wrote to stdout
  };
  // Writes `input` (when given) as one line to stdin, closes stdin, reads
  // the output to its end and waits for the exit, each step bounded by
  // `timeout`.
  Run Finish(const std::string* input, std::chrono::milliseconds timeout);

 private:
  void Reset();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1;   // our end of the child's stdin
  int out_fd_ = -1;  // our end of the child's stdout
  std::string buffer_;
  std::optional<int> exit_status_;
};

// In a child: writes a line to stdout and flushes it.
void ChildSay(const std::string& line);
// In a child: reads a line from stdin; nothing on time-out or end of input.
std::optional<std::string> ChildHear(std::chrono::milliseconds timeout);

// Path of the running executable.
std::string SelfExe();
// The arguments that make this test binary run the registered child `name`.
std::vector<std::string> ChildArguments(const std::string& name, const std::vector<std::string>& args);

}  // namespace zyl::test

#define ZYL_CHILD_CONCAT2(a, b) a##b
#define ZYL_CHILD_CONCAT(a, b) ZYL_CHILD_CONCAT2(a, b)
// ZYL_CHILD(name) { ... return exit_code; }  -- `args` holds the extra arguments.
#define ZYL_CHILD(name)                                                                        \
  static int ZYL_CHILD_CONCAT(zyl_child_fn_, name)(const std::vector<std::string>& args);      \
  static ::zyl::test::ChildRegistrar ZYL_CHILD_CONCAT(zyl_child_reg_, name)(                   \
      #name, &ZYL_CHILD_CONCAT(zyl_child_fn_, name));                                          \
  static int ZYL_CHILD_CONCAT(zyl_child_fn_, name)([[maybe_unused]] const std::vector<std::string>& args)
