// The runtime tags for every internal state.
#include <gtest/gtest.h>

#include "redundancy/control/redundancy_state.h"
#include "redundancy/control/runtime_tags.h"
#include "redundancy/control/tests/fake_tags.h"
#include "redundancy/control/tests/fault_services_host.h"

namespace zyl::redundancy {
namespace {

// Runs CRuntimeTags against an in-memory tag object and a recording host, so that a test can
// compare the exact tag writes and trace lines. A fresh tag object is created for each test and
// handed to every write call, while the host goes in once through the constructor.
class RuntimeTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zyl::com::CreateObject<test::FakeTags>(nullptr, &var_), S_OK);
    // A second view of the same object without a reference of its own; it is valid only until
    // TearDown releases var_.
    tags_ = static_cast<test::FakeTags*>(var_);
  }
  void TearDown() override { var_->Release(); }
  RecordingFaultHost host_;
  IVar2* var_ = nullptr;
  test::FakeTags* tags_ = nullptr;
};

TEST_F(RuntimeTagsTest, TheFourTagsForEveryInternalState) {
  using Writes = std::vector<std::string>;
  // The expected writes are compared in order and in full. RCEI_MASTER gives state 1, master flag
  // 1 and the first name, HOST-A; RCEI_STANDBY gives 2, 0 and the second, HOST-B. Uninitialized,
  // switching and postponed-fault states write only state 0, so the two master tags keep their
  // earlier values.
  struct Case {
    int rcei;
    Writes writes;
  } cases[] = {
      {RCEI_UNINITIALIZED, {"@RedundantServerState=ui2:0"}},
      {RCEI_STANDALONE, {"@RedundantServerState=ui2:4", "@RM_MASTER=ui2:0", "@RM_MASTER_NAME=HOST-B"}},
      {RCEI_MASTER, {"@RedundantServerState=ui2:1", "@RM_MASTER=ui2:1", "@RM_MASTER_NAME=HOST-A"}},
      {RCEI_STANDBY, {"@RedundantServerState=ui2:2", "@RM_MASTER=ui2:0", "@RM_MASTER_NAME=HOST-B"}},
      {RCEI_FAULT_ERROR, {"@RedundantServerState=ui2:3", "@RM_MASTER=ui2:0", "@RM_MASTER_NAME=HOST-B"}},
      {RCEI_DISABLED, {"@RedundantServerState=ui2:3", "@RM_MASTER=ui2:0", "@RM_MASTER_NAME=HOST-B"}},
      {RCEI_SWITCH_UP, {"@RedundantServerState=ui2:0"}},
      {RCEI_SWITCH_DOWN, {"@RedundantServerState=ui2:0"}},
      {RCEI_MASTER_FAULT_POSTPONED, {"@RedundantServerState=ui2:0"}},
      {RCEI_STANDBY_FAULT_POSTPONED, {"@RedundantServerState=ui2:0"}},
  };
  CRuntimeTags runtime_tags(&host_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcei);
    EXPECT_EQ(runtime_tags.WriteState(var_, c.rcei, u"HOST-A", u"HOST-B"), S_OK);
    // Taking the writes also empties the record, so each case sees only its own.
    EXPECT_EQ(tags_->TakeWrites(), c.writes);
  }
}

TEST_F(RuntimeTagsTest, TheServerNameAndTheTraces) {
  CRuntimeTags runtime_tags(&host_);
  EXPECT_EQ(runtime_tags.WriteServerName(var_, u"HOST-A"), S_OK);
  EXPECT_EQ(tags_->TakeWrites(), std::vector<std::string>{"@RM_SERVER_NAME=HOST-A"});
  EXPECT_EQ(host_.traces.back(), "RC_Mod::InitOstlin - setting @RM_SERVER_NAME -> HOST-A : hr = 0");
  // Drops the server name's trace, as the next comparison covers the whole list.
  host_.Clear();
  runtime_tags.WriteState(var_, RCEI_MASTER, u"HOST-A", u"HOST-B");
  EXPECT_EQ(host_.traces, (std::vector<std::string>{"RC_Mod::SetDMVars - setting @RedundantServerState -> 1 : hr = 0",
                                                    "RC_Mod::SetDMVars - setting @RM_MASTER -> 1 : hr = 0",
                                                    "RC_Mod::SetDMVars - setting @RM_MASTER_NAME -> HOST-A : hr = 0"}));
  // Without a tag object the call reports failure instead of S_OK.
  EXPECT_EQ(runtime_tags.WriteState(nullptr, RCEI_MASTER, u"HOST-A", u"HOST-B"), E_FAIL);
}

}  // namespace
}  // namespace zyl::redundancy
