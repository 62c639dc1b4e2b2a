// The program Tandrel on two test computers (network namespaces), each the
// service of its own instance with its own central communication and this
// build's distribution configuration and service (the pair HOSTA HOSTB in
// the computer's project folder, distribution_folder.h), run by
// the child "tandrel_service_host" of the test binary (see
// tandrel_service_hosts.cpp for what it says and takes on its lines).
//
// TandrelServiceHostsTest builds the test network (two computers, or more
// for a test that runs programs of its own on the others: host_count_),
// starts the child on computer 0 or 1 (Start), reads what each says with
// the time it came, and ends every child it started when the test ends
// (each must say "stopped" and end with 0). Host 0 is "HOSTA", host 1
// "HOSTB" (kTestComputers). Used by one test thread; each Host's lines are
// guarded by its lock, written by its reader thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/types.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/timed_child.h"

namespace zyl::redundancy::test {

// The bound of every wait for a host's answer or end.
inline constexpr std::chrono::seconds kServiceWait{60};
// The hosts' "CooldownTime" (the program's pacing of a state change).
inline constexpr DWORD kServiceCooldownMs = 2000;

class TandrelServiceHostsTest : public ::testing::Test {
 protected:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One child's lines, each with the time the test read it.
  using Host = zyl::test::TimedChild;

  void SetUp() override;
  void TearDown() override;

  // Reads the lines of `child` into `h` on a thread of its own.
  static void Follow(Host& h, zyl::test::ChildProcess child);
  // Closes the child's input, waits for its end and its reader; its exit
  // code (-1 when it did not end in time). The child's own waits are
  // bounded by kServiceWait, its central communication's stop by the
  // latter's bound (central_hosts.h): the wait allows both.
  static int End(Host& h);
  // Starts the redundancy control's child on host 0 or 1; `mode`
  // "fault-actions" for a host whose fault isolates it (through its agent
  // Ostrig) and restarts it, "no-monitor" for a host whose gateway check
  // fails (no adapter record).
  void Start(int host, const std::string& mode = "");
  // Waits until the two report one master (2) and one standby (3) as each
  // other sees them; the master's host number, or -1.
  int SettledMaster(std::chrono::milliseconds within);
  // Writes `command` to a child that answers "<command> = <answer>" and
  // gives the answer (empty when none came within kServiceWait).
  static std::string Ask(Host& h, const std::string& command);
  // Sends an administrative command to a host and gives its answer.
  std::string Administer(int host, const std::string& command);
  // Probes of both hosts' own states, merged in time since `since`: a host
  // reporting itself and its partner as masters, or both reporting
  // themselves masters for longer than the probes' skew, is described;
  // empty when there was none. Each host samples its own state every 10 ms
  // through a call, so the two reports of one moment can lag each other by
  // a sampling period and the calls: `skew` covers that.
  std::string TwoMasters(TimePoint since, std::chrono::milliseconds skew);

  int host_count_ = 2;
  std::unique_ptr<zyl::test::TestNetwork> net_;
  Host hosts_[2];
};

}  // namespace zyl::redundancy::test
