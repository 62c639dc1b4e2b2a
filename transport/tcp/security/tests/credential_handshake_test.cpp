// The credential handshake ("Negotiate") that proves the connecting side's
// user inside the pre-shared-key mode, against a throwaway Kerberos KDC that
// the suite starts on 127.0.0.1 with a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "transport/tcp/security/sspi_cred_ssp.h"
#include "transport/tcp/security/tests/security_test_support.h"

namespace zyl::tcp {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr DWORD kCap = CSSPIBase::kOutputCapacity;

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Realm TEST.ZYL: the transport's service principal in the server keytab,
// the user alice with a ticket cache.
class Kdc {
 public:
  bool Start(std::string* why) {
    for (const char* p : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
      if (FindProgram(p).empty()) {
        *why = std::string(p) + " is not installed";
        return false;
      }
    }
    dir_ = std::make_unique<zyl::test::TempInstance>();
    const std::string d = dir_->root();
    port_ = FreePort();
    std::ofstream(d + "/kdc.conf")
        << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << port_
        << "\n kdc_tcp_listen = 127.0.0.1:" << port_ << "\n[realms]\n TEST.ZYL = {\n"
        << "  database_name = " << d << "/principal\n  key_stash_file = " << d
        << "/stash\n  acl_file = " << d << "/kadm5.acl\n }\n[logging]\n kdc = FILE:" << d
        << "/kdc.log\n";
    std::ofstream(d + "/krb5.conf")
        << "[libdefaults]\n default_realm = TEST.ZYL\n dns_lookup_kdc = false\n"
        << " dns_lookup_realm = false\n rdns = false\n udp_preference_limit = 1\n"
        << "[realms]\n TEST.ZYL = {\n  kdc = 127.0.0.1:" << port_ << "\n }\n";
    env_ = {"KRB5_CONFIG=" + d + "/krb5.conf", "KRB5_KDC_PROFILE=" + d + "/kdc.conf"};
    if (!Run("kdb5_util", {"create", "-s", "-r", "TEST.ZYL", "-P", "master-password-for-tests"},
             why))
      return false;
    for (const std::string& q :
         {std::string("addprinc -randkey Corvale_TCPPAL"), std::string("addprinc -randkey alice"),
          "ktadd -k " + d + "/server.keytab Corvale_TCPPAL",
          "ktadd -k " + d + "/users.keytab alice"}) {
      if (!Run("kadmin.local", {"-r", "TEST.ZYL", "-q", q}, why)) return false;
    }
    kdc_ = zyl::test::ChildProcess::StartProgram(FindProgram("krb5kdc"), {"-n", "-r", "TEST.ZYL"},
                                                 env_);
    if (!zyl::test::WaitUntil([&] { return Accepting(port_); }, 10s)) {
      *why = "the KDC did not start listening";
      return false;
    }
    if (!Run("kinit",
             {"-k", "-t", d + "/users.keytab", "-c", "FILE:" + d + "/alice.ccache", "alice"},
             why)) {
      return false;
    }
    ::setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
    ::setenv("KRB5_KTNAME", ("FILE:" + d + "/server.keytab").c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + d + "/alice.ccache").c_str(), 1);
    return true;
  }

 private:
  bool Run(const std::string& program, const std::vector<std::string>& args, std::string* why) {
    auto child = zyl::test::ChildProcess::StartProgram(FindProgram(program), args, env_);
    auto code = child.Wait(30s);
    if (!code || *code != 0) {
      *why = program + " failed";
      return false;
    }
    return true;
  }
  std::unique_ptr<zyl::test::TempInstance> dir_;
  std::vector<std::string> env_;
  int port_ = 0;
  zyl::test::ChildProcess kdc_;
};

class CredentialHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kdc_ = new Kdc();
    if (!kdc_->Start(&skip_reason_)) {
      delete kdc_;
      kdc_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete kdc_;
    kdc_ = nullptr;
  }
  void SetUp() override {
    if (kdc_ == nullptr) GTEST_SKIP() << skip_reason_;
  }
  static Kdc* kdc_;
  static std::string skip_reason_;
};
Kdc* CredentialHandshakeTest::kdc_ = nullptr;
std::string CredentialHandshakeTest::skip_reason_;

TEST_F(CredentialHandshakeTest, ConnectingUserIsProvedToTheListeningSide) {
  CSSPICredSSP connecting, listening;
  Bytes to_server(kCap), to_client(kCap);
  DWORD n = 0, m = 0;
  int client = connecting.ConnectCred(nullptr, 0, to_server.data(), kCap, &n);
  int server = 1;
  ASSERT_EQ(client, CSSPIBase::kContinue);
  for (int round = 0; round < 6 && n != 0; ++round) {
    server = listening.AcceptCred(to_server.data(), n, to_client.data(), kCap, &m);
    n = 0;
    if (server < -1 || m == 0) break;
    client = connecting.ConnectCred(to_client.data(), m, to_server.data(), kCap, &n);
    if (client < -1) break;
  }
  EXPECT_EQ(server, CSSPIBase::kDone);
  EXPECT_EQ(listening.GetState(), CSSPIBase::kEstablished);
  EXPECT_EQ(client, CSSPIBase::kDone);
  EXPECT_EQ(connecting.GetState(), CSSPIBase::kEstablished);
  // The other handshake of the same object is refused once one ran.
  EXPECT_EQ(listening.Accept(to_server.data(), 1, to_client.data(), kCap, &m),
            CSSPIBase::kWrongState);
  EXPECT_EQ(connecting.Accept(to_server.data(), 1, to_client.data(), kCap, &m),
            CSSPIBase::kWrongState);
}

TEST_F(CredentialHandshakeTest, GarbageTokenFailsTheListeningSide) {
  CSSPICredSSP listening;
  Bytes garbage(64, 0x5A), out(kCap);
  DWORD m = 0;
  EXPECT_EQ(listening.AcceptCred(garbage.data(), static_cast<DWORD>(garbage.size()), out.data(),
                                 kCap, &m),
            CSSPIBase::kPlatformFailed);
}

}  // namespace
}  // namespace zyl::tcp
