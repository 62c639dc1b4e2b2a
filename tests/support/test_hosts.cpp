/*
 * Builds a star of network namespaces around a bridge by running `ip` once for each step, and
 * starts programs inside them. Ip turns a failed step into error_ and false, and the constructor
 * stops there with ok_ still false. Each namespace is recorded as soon as it exists, so the
 * destructor also clears away a half-built network. Switch ports are named after the host number,
 * p<host> on br0 and q<host> on br1, which is all the cut and restore methods need. AddSecondLinks
 * has to come before the second link is cut, and PrivateFolder before the programs that should see
 * the folder.
 */
#include "tests/support/test_hosts.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

// Bounds the reading of output and the wait for the end separately, so a call that collects output
// may take about twice this.
constexpr std::chrono::seconds kIpTimeout{20};

std::string IpPath() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

// The bare name is the last resort and leaves the search to PATH.
std::string EnvPath() {
  for (const char* p : {"/usr/bin/env", "/bin/env"})
    if (access(p, X_OK) == 0) return p;
  return "env";
}

// Runs `ip args...`; the exit code, or nothing when it did not end in time.
std::optional<int> RunIp(const std::vector<std::string>& args, std::string* output = nullptr) {
  // Nothing is also the result when `ip` is not installed.
  std::string ip = IpPath();
  if (ip.empty()) return std::nullopt;
  ChildProcess child = ChildProcess::StartProgram(ip, args);
  child.CloseInput();
  if (output) {
    // All lines share one deadline: when 15 seconds have gone by, the next line gets only the
    // remaining 5.
    auto deadline = std::chrono::steady_clock::now() + kIpTimeout;
    while (auto line = child.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      *output += *line;
      *output += '\n';
    }
  }
  auto code = child.Wait(kIpTimeout);
  if (!code) child.Kill();
  return code;
}

// Tells the networks of one process apart; the first gets number 1.
std::atomic<int> g_networks{0};

}  // namespace

// The order matters for the message: without `ip`, RunIp gives nothing, and the last reason would
// hide the real one.
std::optional<std::string> TestNetwork::Unavailable() {
  if (geteuid() != 0) return std::string("needs root to create network namespaces");
  if (IpPath().empty()) return std::string("iproute2 (ip) is not installed");
  std::string out;
  auto code = RunIp({"netns", "list"}, &out);
  if (!code || *code != 0) return std::string("`ip netns` does not work here");
  return std::nullopt;
}

void TestNetwork::RemoveStale(const std::string& prefix) {
  std::string out;
  auto code = RunIp({"netns", "list"}, &out);
  if (!code || *code != 0) return;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // A listed line may read "zyltn4711-1-h0 (id: 3)"; the name ends at the first space, or with
    // the line when there is none.
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(prefix, 0) != 0) continue;
    // atoi stops at the dash, so "zyltn4711-1-h0" gives 4711. A name without a number after the
    // prefix gives 0 and is left alone.
    pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
    if (pid <= 0) continue;
    // Signal 0 is not delivered, it only asks whether the pid exists; EPERM means that it does,
    // under another user.
    if (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM) continue;  // still running
    // What still runs on a computer of a test that was killed (its guard
    // with it, so nothing ended the test's services) ends with the computer.
    std::string inside;
    if (auto listed = RunIp({"netns", "pids", name}, &inside); listed && *listed == 0) {
      std::istringstream pids(inside);
      // Pid 0 would signal this process's own group, and 1 is init.
      for (long member; pids >> member;)
        if (member > 1) kill(static_cast<pid_t>(member), SIGKILL);
    }
    RunIp({"netns", "delete", name});
  }
}

bool TestNetwork::Ip(const std::vector<std::string>& args) {
  auto code = RunIp(args);
  if (code && *code == 0) return true;
  std::string text = "ip";
  for (auto& a : args) text += " " + a;
  error_ = text + (code ? " failed with " + std::to_string(*code) : " did not finish");
  return false;
}

std::string TestNetwork::Namespace(int host) const { return base_ + "-h" + std::to_string(host); }

std::string TestNetwork::Address(int host) { return "10.213.0." + std::to_string(host + 1); }

TestNetwork::TestNetwork(int hosts) {
  base_ = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(++g_networks);
  if (hosts < 1 || hosts > 200) {
    error_ = "between 1 and 200 hosts";
    return;
  }
  RemoveStale();
  std::string sw = SwitchNamespace();
  if (!Ip({"netns", "add", sw})) return;
  namespaces_.push_back(sw);
  if (!Ip({"-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) ||
      !Ip({"-n", sw, "link", "set", "br0", "up"}))
    return;
  for (int h = 0; h < hosts; ++h) {
    std::string ns = Namespace(h);
    std::string port = "p" + std::to_string(h);
    if (!Ip({"netns", "add", ns})) return;
    namespaces_.push_back(ns);
    // The pair is made from the switch namespace with its peer put straight into the host's, so
    // neither end ever shows up in the test's own namespace.
    if (!Ip({"-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns}) ||
        !Ip({"-n", sw, "link", "set", port, "master", "br0"}) ||
        !Ip({"-n", sw, "link", "set", port, "up"}) ||
        !Ip({"-n", ns, "addr", "add", Address(h) + "/24", "dev", "eth0"}) ||
        !Ip({"-n", ns, "link", "set", "eth0", "up"}) || !Ip({"-n", ns, "link", "set", "lo", "up"}))
      return;
    // The root comes last, so size() counts only hosts whose network is complete.
    std::string root = MakeTempDirectory("zyl-host-");
    if (root.empty()) {
      error_ = "cannot create a root directory for host " + std::to_string(h);
      return;
    }
    roots_.push_back(root);
  }
  ok_ = true;
}

TestNetwork::~TestNetwork() {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
    RunIp({"netns", "delete", *it});
  // Keeps the roots and private folders for a look afterwards; the namespaces are gone by then in
  // any case.
  if (std::getenv("ZYL_KEEP_TEST_ROOT")) return;
  for (auto& root : roots_) RemoveInstance(root);
  for (auto& folder : private_folders_) RemoveTree(folder.first);
}

// Only notes the pair; StartProgram does the binding, so programs already running are not
// affected.
bool TestNetwork::PrivateFolder(const std::string& folder) {
  std::string fresh = MakeTempDirectory("zyl-folder-");
  if (fresh.empty()) {
    error_ = "cannot create a folder to bind over " + folder;
    return false;
  }
  private_folders_.emplace_back(fresh, folder);
  return true;
}

ChildProcess TestNetwork::StartProgram(int host, const std::string& path,
                                       const std::vector<std::string>& args) const {
  // env sets ZYL_ROOT ahead of the inherited environment's value.
  std::vector<std::string> all{"netns", "exec", Namespace(host)};
  if (!private_folders_.empty()) {
    // `ip netns exec` gives the program a mount namespace of its own (its
    // mounts reach no other): the private folders are bound there first.
    all.insert(all.end(), {"/bin/sh", "-c",
                           "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || "
                           "{ echo \"cannot bind $1 over $2\"; exit 126; }; shift 2; done; shift; exec \"$@\"",
                           "sh"});
    // The shell takes two arguments a round, fresh folder and target, until it meets "--". It then
    // drops that mark, and exec puts the program in the shell's place.
    for (const auto& [fresh, folder] : private_folders_) all.insert(all.end(), {fresh, folder});
    all.push_back("--");
  }
  all.insert(all.end(), {EnvPath(), "ZYL_ROOT=" + Root(host), path});
  all.insert(all.end(), args.begin(), args.end());
  return ChildProcess::StartProgram(IpPath(), all);
}

// Going through StartProgram gives the child the host's ZYL_ROOT and the private folders too.
ChildProcess TestNetwork::StartChild(int host, const std::string& name,
                                     const std::vector<std::string>& args) const {
  return StartProgram(host, SelfExe(), ChildArguments(name, args));
}

std::string TestNetwork::SecondAddress(int host) { return "10.213.1." + std::to_string(host + 1); }

// Works once for a network: on a second call br1 already exists and `ip` refuses to add it. After
// a failure the links made so far stay until the namespaces are deleted.
bool TestNetwork::AddSecondLinks(const std::vector<int>& hosts) {
  const std::string sw = SwitchNamespace();
  if (!Ip({"-n", sw, "link", "add", "br1", "type", "bridge", "mcast_snooping", "0"}) ||
      !Ip({"-n", sw, "link", "set", "br1", "up"}))
    return false;
  for (int h : hosts) {
    const std::string ns = Namespace(h), port = "q" + std::to_string(h);
    if (!Ip({"-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth1", "netns", ns}) ||
        !Ip({"-n", sw, "link", "set", port, "master", "br1"}) ||
        !Ip({"-n", sw, "link", "set", port, "up"}) ||
        !Ip({"-n", ns, "addr", "add", SecondAddress(h) + "/24", "dev", "eth1"}) ||
        !Ip({"-n", ns, "link", "set", "eth1", "up"}))
      return false;
  }
  return true;
}

bool TestNetwork::CutSecondLink(int host) {
  return Ip({"-n", SwitchNamespace(), "link", "set", "q" + std::to_string(host), "down"});
}

bool TestNetwork::RestoreSecondLink(int host) {
  return Ip({"-n", SwitchNamespace(), "link", "set", "q" + std::to_string(host), "up"});
}

// Only the switch's end goes down: eth0 keeps its settings but loses its carrier, and the port
// stays a member of br0, so RestoreLink need not set anything up again.
bool TestNetwork::CutLink(int host) {
  return Ip({"-n", SwitchNamespace(), "link", "set", "p" + std::to_string(host), "down"});
}

bool TestNetwork::RestoreLink(int host) {
  return Ip({"-n", SwitchNamespace(), "link", "set", "p" + std::to_string(host), "up"});
}

// The bridge passes nothing between two isolated ports. With hosts 0 to 2, cutting {0, 1} parts
// these two while both still reach 2. The flag belongs to the port, not to a group: cutting {0, 1}
// and then {2, 3} also parts 0 from 2. Links on br1 are not touched.
bool TestNetwork::CutBetween(const std::vector<int>& hosts, bool cut) {
  for (int host : hosts)
    if (!Ip({"-n", SwitchNamespace(), "link", "set", "p" + std::to_string(host), "type", "bridge_slave", "isolated",
             cut ? "on" : "off"}))
      return false;
  // Joined again as by a cable plugged back in: the hosts forget the
  // neighbours they failed to reach meanwhile.
  if (!cut)
    for (int host : hosts)
      if (!Ip({"-n", Namespace(host), "neigh", "flush", "dev", "eth0"})) return false;
  return true;
}

}  // namespace zyl::test
