// Simulated computers for tests that cross hosts.
//
// TestNetwork builds N hosts as Linux network namespaces joined to one
// bridge: a "switch" namespace holds the bridge (it floods multicast to every
// port, as a plain switch does), each host namespace holds
// one end of a veth pair (eth0, address 10.213.0.<host+1>/24) and its own
// loopback; the other end is a port of the bridge. The 10.213.0.0/24 addresses
// exist only inside these namespaces and nothing routes them anywhere else;
// the test process's own namespace is never changed. Each host also gets its
// own machine instance (a fresh ZYL_ROOT directory).
//
// Programs run inside a host through `ip netns exec`; a child of the test
// binary (ZYL_CHILD) runs there with the host's ZYL_ROOT. A folder of the
// machine that programs write into (one beside installed programs) can be
// made a network's own (PrivateFolder): its programs see a fresh folder of
// the network there, so that networks side by side never meet in it. CutLink/RestoreLink
// take the host's switch port down and up (the host keeps its address; its
// packets go nowhere meanwhile).
//
// Names carry the prefix "zyltn<pid>-<n>", so parallel test runs never meet;
// the destructor deletes every namespace and root it made, and each new
// network first deletes namespaces of earlier runs whose process is gone.
//
// Threads: one TestNetwork is used by one test thread. Needs root and
// iproute2; ZYL_SKIP_IF_NO_TEST_NETWORK() skips the test otherwise.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace zyl::test {

class TestNetwork {
 public:
  // Why test networks cannot be built here (not root, no `ip netns`), or nothing.
  static std::optional<std::string> Unavailable();

  explicit TestNetwork(int hosts);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // False when building failed; error() says which step.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  int size() const { return static_cast<int>(roots_.size()); }
  // Namespace name of a host (for `ip netns exec`).
  std::string Namespace(int host) const;
  // Dotted IPv4 address of a host: "10.213.0.<host+1>".
  static std::string Address(int host);
  // The host's machine instance root (its ZYL_ROOT).
  const std::string& Root(int host) const { return roots_[static_cast<size_t>(host)]; }

  // Runs the registered child `name` of this test binary inside `host`.
  ChildProcess StartChild(int host, const std::string& name,
                          const std::vector<std::string>& args = {}) const;
  // Runs a program inside `host` with the host's ZYL_ROOT.
  ChildProcess StartProgram(int host, const std::string& path,
                            const std::vector<std::string>& args = {}) const;

  // The programs of every host of this network, from now on, see a fresh
  // empty folder of the network at `folder` (an existing folder; it is
  // bound over it in each program's mount namespace, and what they write
  // there stays with the network and goes with it). False when the fresh
  // folder could not be made; when it cannot be bound (no such folder) a
  // program started then says "cannot bind <fresh> over <folder>" and ends
  // with 126.
  bool PrivateFolder(const std::string& folder);

  // Takes the host's link down or up again; false when `ip` failed.
  bool CutLink(int host);
  bool RestoreLink(int host);
  // Cuts the network between `hosts` only (their switch ports become
  // isolated ports of the bridge): each still reaches every other host, none
  // of `hosts` reaches another of them; `cut` false joins them again (and
  // they forget the neighbours they could not reach).
  bool CutBetween(const std::vector<int>& hosts, bool cut);

  // A second network of its own bridge, joining each of `hosts` by its
  // adapter "eth1" at SecondAddress(host) (a subnet of its own): a
  // redundancy LAN beside the plant network. False when `ip` failed.
  bool AddSecondLinks(const std::vector<int>& hosts);
  // Dotted IPv4 address of a host on the second network: "10.213.1.<host+1>".
  static std::string SecondAddress(int host);
  bool CutSecondLink(int host);
  bool RestoreSecondLink(int host);

  // Deletes namespaces named "<prefix><pid>-..." whose pid no longer runs,
  // and ends the processes still running in them.
  static void RemoveStale(const std::string& prefix = kPrefix);

  static constexpr const char* kPrefix = "zyltn";

 private:
  bool Ip(const std::vector<std::string>& args);
  std::string SwitchNamespace() const { return base_ + "-sw"; }

  std::string base_;
  std::vector<std::string> roots_;
  std::vector<std::string> namespaces_;  // made so far, switch included
  // Pairs of (fresh folder, folder of the machine it is bound over).
  std::vector<std::pair<std::string, std::string>> private_folders_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace zyl::test

// Skips the current test when test networks cannot be built.
#define ZYL_SKIP_IF_NO_TEST_NETWORK()                                         \
  do {                                                                        \
    if (auto zyl_reason = ::zyl::test::TestNetwork::Unavailable())            \
      GTEST_SKIP() << "test network unavailable: " << *zyl_reason;           \
  } while (0)
