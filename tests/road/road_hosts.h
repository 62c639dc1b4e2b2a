// Two computers (network namespaces), each a machine instance set up from
// the installed tree as an administrator would, with the commands of the
// README's "Two computers" section as they stand there (ReadmeStep): the
// registry initialised and the shipped .reg files imported with the
// installed zylreg, the computer's name set, the security mode's
// credentials configured (the pass phrase with zylpsk, or the plant's
// authority and the computer's certificate made with openssl into the
// instance's store), the central communication registered, run in the
// foreground as services and waited for until it serves.
// Host 0 ("ROADA") runs the client application, host 1 ("ROADB") the server
// application. Other tests name their own computers (one host each) and
// may give a host a pass phrase of its own.
//
// With ZYL_ROAD_TRACE set to a directory, every module traces everything
// and each host's diagnosis viewer writes the traces to
// <directory>/<test>/<computer>.trace (<test> the running test's full name,
// its '/' as '-'), for finding why a run failed.
//
// Test programs of whole computers run side by side: each RoadHosts has
// networks, namespaces and instance roots of its own (TestNetwork), and
// the installed tree is only read. The one folder of the install that its
// programs write into (their crash reports, bin/Diagnosis beside them) is
// a fresh one of each RoadHosts (TestNetwork::PrivateFolder). That is
// checked: the end of a RoadHosts fails the running test when a file or
// folder of the install changed, appeared or went since its Start.
//
// One test thread owns a RoadHosts; it starts and ends every process.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace road_test {

using namespace std::chrono_literals;

inline constexpr auto kRoadWait = 30s;
// The service of the server application (UUID text without braces).
inline constexpr const char* kService = "5D1C7A10-3B2E-4F60-9A81-52C0D3E4F607";

enum class SecurityMode { kPreSharedKey, kCertificate };

struct RoadHost {
  zyl::test::ChildProcess harbek;
  zyl::test::ChildProcess corvale;
};

class RoadHosts {
 public:
  explicit RoadHosts(std::vector<std::string> names = {"ROADA", "ROADB"});
  ~RoadHosts();

  // Builds both computers and (unless `central` is false) starts their
  // central communication. Returns an empty string or what failed.
  std::string Start(SecurityMode mode, bool central = true);
  // The pass phrase that Start sets on `host` (before Start; by default all
  // hosts share one).
  void SetPassPhrase(int host, const std::string& phrase) { phrases_[host] = phrase; }

  // The installed file `relative` (e.g. "bin/Harbek").
  static std::string Installed(const std::string& relative);
  const std::string& ComputerName(int host) const { return names_[host]; }
  int size() const { return static_cast<int>(names_.size()); }

  // Starts a program of the install (or `path` when absolute) inside `host`.
  zyl::test::ChildProcess Run(int host, const std::string& program,
                              const std::vector<std::string>& args = {}) const;
  // Runs a command-line program to its end; "" or what failed.
  std::string RunToEnd(int host, const std::string& program, const std::vector<std::string>& args,
                       const std::string* input = nullptr) const;

  // Starts (again) Harbek or Corvale of a host and waits for its start.
  std::string StartHarbek(int host);
  std::string StartCorvale(int host);
  void Kill(zyl::test::ChildProcess& process);

  // Discovery on a host, as run-main sets it up: the shipped discovery
  // settings imported, the monitor and the agent entered as services, the
  // discovery object types registered; then the `settings` commands (each
  // an installed program and its arguments). "" or what failed.
  std::string SetUpDiscovery(int host, const std::vector<std::vector<std::string>>& settings = {}) const;
  // Runs the service `name` (e.g. "ZylMonitor", "Ostrig") in the foreground
  // with the installed zylsvc and waits until it reports that it serves.
  std::string RunService(int host, const std::string& name, zyl::test::ChildProcess* process) const;
  // Stops a running service with SIGTERM, killed when it has not ended
  // within kRoadWait; false when it had to be killed.
  static bool StopService(zyl::test::ChildProcess& process);
  // Starts the discovery probe program `probe` (its path) on a host and
  // waits for its "ready". "" or what failed.
  std::string StartProbe(int host, const std::string& probe, zyl::test::ChildProcess* process) const;

  // The command lines of the step `name` of the README's "Two computers"
  // section: the indented lines after "<!-- two-computers: <name> -->".
  static std::vector<std::string> ReadmeStep(const std::string& name);
  // Runs one such line on `host` with the section's variables (PREFIX,
  // NAME, DOMAIN; ZYL_ROOT is the host's) and the `extra` "NAME=value"
  // ones; `input` goes to its standard input. A line ending in " &" starts
  // a program that keeps running, given back in *background. "" or what
  // failed.
  std::string RunReadmeLine(int host, const std::string& line,
                            const std::vector<std::string>& extra = {},
                            const std::string* input = nullptr,
                            zyl::test::ChildProcess* background = nullptr) const;

  // The client application on host 0 and the server application on host 1.
  std::string StartServerApp();
  // A server application that is initialised but listens only when
  // ListenServerApp is called; `app` becomes the server application then.
  std::string StartHeldServerApp(zyl::test::ChildProcess* app);
  std::string ListenServerApp(zyl::test::ChildProcess* app);
  std::string StartClientApp();
  // One command to an application, its one answer line ("" on time-out).
  static std::string Ask(zyl::test::ChildProcess& app, const std::string& command,
                         std::chrono::milliseconds timeout = 2 * kRoadWait);

  zyl::test::TestNetwork& net() { return *net_; }
  RoadHost& host(int h) { return hosts_[h]; }
  zyl::test::ChildProcess client;
  zyl::test::ChildProcess server;

 private:
  // Each entry of the install below its prefix: its mode, size and
  // modification time, as text; what differs between two of them, a line
  // each ("" when nothing).
  using InstallState = std::map<std::string, std::string>;
  static InstallState InstallNow();
  static std::string InstallChanges(const InstallState& before, const InstallState& after);
  // The folder of this test's traces below ZYL_ROAD_TRACE (made), or "".
  static std::string TraceFolder();

  std::string SetUpHost(int host, SecurityMode mode);
  std::string StartService(int host, const std::string& program, zyl::test::ChildProcess* process);

  std::string StartTraces(int host, const std::string& directory);

  std::vector<std::string> names_;
  std::vector<std::string> phrases_;
  InstallState install_;  // as Start found it
  bool started_ = false;
  std::unique_ptr<zyl::test::TestNetwork> net_;
  std::vector<RoadHost> hosts_;
  std::vector<zyl::test::ChildProcess> viewers_;
};

}  // namespace road_test
