// A throwaway Kerberos KDC for tests: the realm TEST.ZYL in a temporary
// directory, listening (TCP only) on 127.0.0.1 at a port held for it, with one service
// principal (in <dir>/server.keytab) and users (in <dir>/users.keytab); the
// first user gets a ticket cache <dir>/<user>.ccache. Start() points
// KRB5_CONFIG, KRB5_KTNAME and KRB5CCNAME of this process at them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/held_port.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {

class TestKdc {
 public:
  // False with the reason (e.g. Kerberos programs not installed) when the
  // KDC cannot be set up; tests then skip with that reason.
  bool Start(const std::string& service, const std::vector<std::string>& users, std::string* why);
  // Points KRB5CCNAME at <dir>/<name>.
  void UseCache(const std::string& name);

 private:
  bool Run(const std::string& program, const std::vector<std::string>& args, std::string* why);
  std::unique_ptr<TempInstance> dir_;
  std::vector<std::string> env_;
  HeldTcpPort held_port_;  // the KDC's port, held while it runs
  int port_ = 0;
  ChildProcess kdc_;
};

// Base of a test suite whose tests share one KDC: the suite's
// SetUpTestSuite calls StartKdc, and every test is skipped with the reason
// when the KDC could not be set up. `Suite` (the derived fixture) gives each
// suite its own KDC.
template <class Suite>
class KdcSuiteTest : public ::testing::Test {
 protected:
  static void StartKdc(const std::string& service, const std::vector<std::string>& users) {
    kdc_ = std::make_unique<TestKdc>();
    if (!kdc_->Start(service, users, &skip_reason_)) kdc_.reset();
  }
  static void TearDownTestSuite() { kdc_.reset(); }
  void SetUp() override {
    if (!kdc_) GTEST_SKIP() << skip_reason_;
  }
  static inline std::unique_ptr<TestKdc> kdc_;
  static inline std::string skip_reason_;
};

}  // namespace zyl::test
