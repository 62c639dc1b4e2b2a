// A stand-in for the redundancy control in a child process of the test
// program (started with ChildProcess::Start("fake_tandrel")): it serves the
// state messages on the real RPC server library. Commands on its input:
// "state <text>" sends a state message to the last client, "broadcast
// <text>" to every connected client, "auto <text>|<text>..." the messages
// to answer every announce with, "version <hex>" a version record, "short"
// a version record of 2 bytes. It writes "ready", "sent"/"not sent" per
// command, "auto set", "disconnect" and "announce ansi|utf16 <name>".
// Link fake_tandrel.cpp into the test program.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/brandock/tests/rpc_lib_road_support.h"
#include "tests/support/child_process.h"

namespace zyl::test {

// Collects the lines a child writes.
class ChildLines {
 public:
  explicit ChildLines(ChildProcess* child);
  ~ChildLines();
  bool Has(const std::string& line);
  size_t Count(const std::string& line);
  bool WaitFor(const std::string& line, std::chrono::milliseconds wait = std::chrono::seconds(30));

 private:
  void Read();
  ChildProcess* child_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The stand-in with Harbek and Corvale of the instance, TCP allowed to the
// RPC libraries.
class FakeTandrel {
 public:
  // An empty string, or what failed.
  std::string Start(const std::string& harbek_program, const std::string& corvale_program);
  // Ends the stand-in (true when it ended with 0) and the programs.
  bool Stop();
  // Writes a command and waits for one more "sent".
  bool Tell(const std::string& command);
  // Returns once every line the stand-in said before this call has been
  // read (a "mark" answered after them), at most 30 s.
  bool Sync();
  // Writes a command.
  bool Write(const std::string& command) { return child_.WriteLine(command); }
  ChildLines& lines() { return *lines_; }

 private:
  rpc_lib_road::RoadPrograms programs_;
  bool programs_started_ = false;
  ChildProcess child_;
  std::unique_ptr<ChildLines> lines_;
};

// What the stand-in reports for an announce of this computer's name in
// `form` ("ansi" or "utf16").
std::string FakeTandrelAnnounce(const std::string& form);

}  // namespace zyl::test
