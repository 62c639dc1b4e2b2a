/*
 * Sets up a private Kerberos realm with the standard command line tools, runs its KDC as a child
 * process and points this process at the resulting files. The steps depend on each other:
 * configuration files, then the database, then principals, then their keytabs, then the KDC, and a
 * ticket once it accepts connections. Child programs get the configuration through env_, while
 * this process's own KRB5 variables change after the last step that can fail. The first failing
 * step ends the set-up and leaves its reason in *why.
 */
#include "platform/security/tests/test_kdc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/support/wait.h"

namespace zyl::test {
namespace {

using namespace std::chrono_literals;

// Looks in fixed directories rather than PATH, which often leaves out the sbin ones where the KDC
// programs live. An empty result means not found.
std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// A completed connect shows that something listens on the port; the connection is closed at once
// without sending anything.
bool Accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool TestKdc::Start(const std::string& service, const std::vector<std::string>& users, std::string* why) {
  for (const char* p : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
    if (FindProgram(p).empty()) {
      *why = std::string(p) + " is not installed (Debian packages krb5-kdc, krb5-admin-server, krb5-user)";
      return false;
    }
  }
  dir_ = std::make_unique<TempInstance>();
  const std::string d = dir_->root();
  // Clients speak TCP only (udp_preference_limit); the KDC listens on no UDP port.
  port_ = held_port_.number();
  if (port_ == 0) {
    *why = "no TCP port for the KDC";
    return false;
  }
  std::ofstream(d + "/kdc.conf") << "[kdcdefaults]\n kdc_listen = \"\"\n kdc_tcp_listen = 127.0.0.1:" << port_
                                 << "\n[realms]\n TEST.ZYL = {\n"
                                 << "  database_name = " << d << "/principal\n  key_stash_file = " << d
                                 << "/stash\n  acl_file = " << d << "/kadm5.acl\n }\n[logging]\n kdc = FILE:" << d
                                 << "/kdc.log\n";
  // A udp_preference_limit of 1 makes clients try TCP first for any message longer than one byte.
  // With DNS lookups off, the realm's KDC comes from this file alone.
  std::ofstream(d + "/krb5.conf") << "[libdefaults]\n default_realm = TEST.ZYL\n dns_lookup_kdc = false\n"
                                  << " dns_lookup_realm = false\n rdns = false\n udp_preference_limit = 1\n"
                                  << "[realms]\n TEST.ZYL = {\n  kdc = 127.0.0.1:" << port_ << "\n }\n";
  // Must be filled before the first Run, which hands it to the tools so that they use this realm
  // and not the machine's.
  env_ = {"KRB5_CONFIG=" + d + "/krb5.conf", "KRB5_KDC_PROFILE=" + d + "/kdc.conf"};
  // The -s option stores the master key in the stash file, which lets krb5kdc start later without
  // asking for the password.
  if (!Run("kdb5_util", {"create", "-s", "-r", "TEST.ZYL", "-P", "master-password-for-tests"}, why)) return false;
  // Principals get random keys, so a keytab is the one way to use them. The ktadd queries come
  // last because they need existing principals and set new keys as they export. Users a and b give
  // "ktadd -k <dir>/users.keytab a b".
  std::vector<std::string> queries{"addprinc -randkey " + service};
  std::string user_list;
  for (const auto& user : users) {
    queries.push_back("addprinc -randkey " + user);
    user_list += " " + user;
  }
  queries.push_back("ktadd -k " + d + "/server.keytab " + service);
  if (!users.empty()) queries.push_back("ktadd -k " + d + "/users.keytab" + user_list);
  for (const auto& q : queries)
    if (!Run("kadmin.local", {"-r", "TEST.ZYL", "-q", q}, why)) return false;
  // With -n the KDC stays in the foreground, so the child held in kdc_ is the KDC itself and not a
  // parent that has already exited.
  kdc_ = ChildProcess::StartProgram(FindProgram("krb5kdc"), {"-n", "-r", "TEST.ZYL"}, env_);
  if (!WaitUntil([&] { return Accepting(port_); }, 10s)) {
    *why = "the KDC did not start listening";
    return false;
  }
  if (!users.empty()) {
    const std::string cache = users.front() + ".ccache";
    // The keytab stands in for a password. Just the first user gets a ticket here, in a cache
    // named after that user.
    if (!Run("kinit", {"-k", "-t", d + "/users.keytab", "-c", "FILE:" + d + "/" + cache, users.front()}, why))
      return false;
    UseCache(cache);
  }
  ::setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
  ::setenv("KRB5_KTNAME", ("FILE:" + d + "/server.keytab").c_str(), 1);
  return true;
}

void TestKdc::UseCache(const std::string& name) {
  ::setenv("KRB5CCNAME", ("FILE:" + dir_->root() + "/" + name).c_str(), 1);
}

bool TestKdc::Run(const std::string& program, const std::vector<std::string>& args, std::string* why) {
  auto child = ChildProcess::StartProgram(FindProgram(program), args, env_);
  auto code = child.Wait(30s);
  // No exit code after the 30 second wait counts as a failure, just like a non-zero one.
  if (!code || *code != 0) {
    *why = program + " failed";
    return false;
  }
  return true;
}

}  // namespace zyl::test
