// Test hosts in network namespaces: hosts reach each other over their test
// addresses with their own machine instances, a cut link separates them until
// it is restored, a private folder is each network's own, and nothing is
// left behind.
#include "tests/support/test_hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/scoped_env.h"

using namespace std::chrono_literals;

namespace zyl::test {
namespace {

constexpr int kPort = 47100;

// Serves one connection at a time: reads a line and answers "<root> <line>".
ZYL_CHILD(hosts_echo_server) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 4) != 0) return 2;
  ChildSay("ready");
  for (;;) {
    pollfd p{l, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return 0;  // idle: the parent is done
    int c = accept(l, nullptr, nullptr);
    if (c < 0) continue;
    char buf[128];
    ssize_t n = read(c, buf, sizeof(buf));
    std::string reply = std::string(std::getenv("ZYL_ROOT") ? std::getenv("ZYL_ROOT") : "") + " " +
                        std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    (void)!write(c, reply.data(), reply.size());
    close(c);
  }
}

// Connects to args[0]:kPort within 1 s, sends args[1], prints the answer or
// "error <errno>".
ZYL_CHILD(hosts_client) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, args[0].c_str(), &a.sin_addr);
  int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  if (rc != 0 && errno != EINPROGRESS) {
    ChildSay("error " + std::to_string(errno));
    return 0;
  }
  pollfd p{s, POLLOUT, 0};
  if (poll(&p, 1, 1000) <= 0) {
    ChildSay("error timeout");
    return 0;
  }
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err) {
    ChildSay("error " + std::to_string(err));
    return 0;
  }
  (void)!write(s, args[1].data(), args[1].size());
  p = {s, POLLIN, 0};
  char buf[256];
  ssize_t n = poll(&p, 1, 5000) > 0 ? read(s, buf, sizeof(buf)) : -1;
  ChildSay(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "error read");
  return 0;
}

std::string Ask(const TestNetwork& net, int from, int to, const std::string& text) {
  ChildProcess client = net.StartChild(from, "hosts_client", {TestNetwork::Address(to), text});
  auto line = client.ReadLine(10s);
  client.Wait(10s);
  return line.value_or("no answer");
}

bool NamespaceExists(const std::string& name) {
  return access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

TEST(TestNetworkTest, HostsTalkOverTestAddressesWithTheirOwnInstances) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(3);
  ASSERT_TRUE(net.ok()) << net.error();
  ChildProcess server = net.StartChild(0, "hosts_echo_server");
  ASSERT_TRUE(server.WaitForLine("ready", 10s));
  EXPECT_EQ(net.Root(0) + " from1", Ask(net, 1, 0, "from1"));
  EXPECT_EQ(net.Root(0) + " from2", Ask(net, 2, 0, "from2"));
  EXPECT_NE(net.Root(0), net.Root(1));
}

TEST(TestNetworkTest, CutLinkSeparatesAHostUntilRestored) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  ChildProcess server = net.StartChild(0, "hosts_echo_server");
  ASSERT_TRUE(server.WaitForLine("ready", 10s));
  ASSERT_EQ(net.Root(0) + " a", Ask(net, 1, 0, "a"));
  ASSERT_TRUE(net.CutLink(0));
  EXPECT_EQ("error timeout", Ask(net, 1, 0, "b"));
  ASSERT_TRUE(net.RestoreLink(0));
  EXPECT_EQ(net.Root(0) + " c", Ask(net, 1, 0, "c"));
}

TEST(TestNetworkTest, CutBetweenSeparatesTheHostsFromEachOtherOnly) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(3);
  ASSERT_TRUE(net.ok()) << net.error();
  ChildProcess servers[2] = {net.StartChild(0, "hosts_echo_server"), net.StartChild(1, "hosts_echo_server")};
  for (ChildProcess& server : servers) ASSERT_TRUE(server.WaitForLine("ready", 10s));
  ASSERT_TRUE(net.CutBetween({0, 1}, true)) << net.error();
  EXPECT_EQ("error timeout", Ask(net, 1, 0, "a"));
  EXPECT_EQ("error timeout", Ask(net, 0, 1, "b"));
  EXPECT_EQ(net.Root(0) + " c", Ask(net, 2, 0, "c"));
  EXPECT_EQ(net.Root(1) + " d", Ask(net, 2, 1, "d"));
  ASSERT_TRUE(net.CutBetween({0, 1}, false)) << net.error();
  EXPECT_EQ(net.Root(0) + " e", Ask(net, 1, 0, "e"));
  EXPECT_EQ(net.Root(1) + " f", Ask(net, 0, 1, "f"));
}

TEST(TestNetworkTest, DestructorRemovesNamespacesAndRoots) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  std::string ns, root;
  {
    TestNetwork net(1);
    ASSERT_TRUE(net.ok()) << net.error();
    ns = net.Namespace(0);
    root = net.Root(0);
    EXPECT_TRUE(NamespaceExists(ns));
    EXPECT_EQ(0, access(root.c_str(), F_OK));
  }
  EXPECT_FALSE(NamespaceExists(ns));
  EXPECT_NE(0, access(root.c_str(), F_OK));
}

TEST(TestNetworkTest, NamespacesOfAGoneRunAreRemoved) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  // A pid that surely does not run any more: a reaped child's.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
  std::string stale = std::string(TestNetwork::kPrefix) + std::to_string(pid) + "-1-sw";
  // Test programs running beside this one sweep stale namespaces when they
  // set up their networks, and one may remove this one while `ip` is still
  // making it (its bind mount then fails): it is made again until it stands.
  bool made = false;
  for (int attempt = 0; attempt < 5 && !made; ++attempt) {
    if (attempt > 0) ChildProcess::StartProgram("/usr/sbin/ip", {"netns", "del", stale}).Wait(10s);
    ChildProcess add = ChildProcess::StartProgram("/usr/sbin/ip", {"netns", "add", stale});
    made = add.Wait(10s).value_or(-1) == 0 && NamespaceExists(stale);
  }
  ASSERT_TRUE(made);
  // A service that the gone run's computer still runs ends with it.
  ChildProcess left = ChildProcess::StartProgram("/usr/sbin/ip", {"netns", "exec", stale, "/bin/sh", "-c",
                                                                  "echo running; exec sleep 120"});
  ASSERT_EQ(left.ReadLine(10s).value_or(""), "running");
  // A namespace of this (running) process stays, and so does what runs there.
  TestNetwork mine(1);
  ASSERT_TRUE(mine.ok()) << mine.error();
  ChildProcess kept = mine.StartProgram(0, "/bin/sh", {"-c", "echo running; exec sleep 120"});
  ASSERT_EQ(kept.ReadLine(10s).value_or(""), "running");
  TestNetwork::RemoveStale();
  EXPECT_FALSE(NamespaceExists(stale));
  EXPECT_TRUE(NamespaceExists(mine.Namespace(0)));
  EXPECT_EQ(left.Wait(10s), 128 + SIGKILL);
  EXPECT_FALSE(kept.Wait(0ms).has_value());
}

// What `script` (a shell command line; $0 is `folder`) writes, run on a
// host to its end; "exit <code>" appended when it failed.
std::string Shell(const TestNetwork& net, int host, const std::string& script, const std::string& folder) {
  const ChildProcess::Run run = net.StartProgram(host, "/bin/sh", {"-c", script, folder}).Finish(nullptr, 20s);
  return run.output + (run.code == 0 ? "" : "exit " + std::to_string(run.code));
}

TEST(TestNetworkTest, APrivateFolderIsTheNetworksOwnAndTheMachinesStaysAsItWas) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  // Every folder the networks make goes below `temp`.
  const std::string temp = MakeTempDirectory("zyl-private-");
  ASSERT_FALSE(temp.empty());
  const std::string folder = temp + "/machine";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, ::close(::open((folder + "/before").c_str(), O_CREAT | O_WRONLY, 0644)));
  {
    ScopedEnv tmpdir("TMPDIR", temp.c_str());
    TestNetwork a(2), b(1), plain(1);
    ASSERT_TRUE(a.ok() && b.ok() && plain.ok()) << a.error() << b.error() << plain.error();
    ASSERT_TRUE(a.PrivateFolder(folder)) << a.error();
    ASSERT_TRUE(b.PrivateFolder(folder)) << b.error();
    const std::string list = "ls -A \"$0\" | tr '\\n' ' '; echo";
    // Fresh on each network; the hosts of one network share theirs.
    EXPECT_EQ(Shell(a, 0, list + "; echo a > \"$0/report\"", folder), "\n");
    EXPECT_EQ(Shell(a, 1, "cat \"$0/report\"", folder), "a\n");
    EXPECT_EQ(Shell(b, 0, list + "; echo b > \"$0/report\"", folder), "\n");
    EXPECT_EQ(Shell(b, 0, "cat \"$0/report\"", folder), "b\n");
    EXPECT_EQ(Shell(a, 0, "cat \"$0/report\"", folder), "a\n");
    // A network without it, and the test process, see the machine's.
    EXPECT_EQ(Shell(plain, 0, list, folder), "before \n");
    EXPECT_EQ(DirectoryNames(folder), std::set<std::string>{"before"});
    // A folder that is not there cannot be bound: no program starts.
    ASSERT_TRUE(plain.PrivateFolder(temp + "/absent"));
    const std::string failed = Shell(plain, 0, "echo started", folder);
    EXPECT_NE(failed.find("cannot bind "), std::string::npos) << failed;
    EXPECT_NE(failed.find(" over " + temp + "/absent\nexit 126"), std::string::npos) << failed;
  }
  // The networks took their folders and roots with them.
  EXPECT_EQ(DirectoryNames(temp), std::set<std::string>{"machine"});
  EXPECT_EQ(DirectoryNames(folder), std::set<std::string>{"before"});
  RemoveTree(temp);
}

}  // namespace
}  // namespace zyl::test
