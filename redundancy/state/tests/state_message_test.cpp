// The state message and version record of a host connection.
#include <gtest/gtest.h>

#include "redundancy/state/state_message.h"
#include "redundancy/state/state_pair.h"

namespace {

using namespace zyl::redundancy;

// The fields after `accepted` are compared only for accepted messages, so rejected rows fill them
// with 0, false and an empty text. `has_list` tells a message without a backslash from one whose
// list is empty: u"3HOSTB" has no list, u"9HOSTB\\" has an empty one.
struct MessageCase {
  const char* name;
  const char16_t* text;
  const char16_t* host;
  bool accepted;
  int32_t state;
  bool has_list;
  const char16_t* list;
};

class StateMessages : public ::testing::TestWithParam<MessageCase> {};

// Traced with u"2HOSTA\\!Ostlin!\\APPX": the digit 2 is the state, the text up to the first
// backslash must be the host, and the rest stays one list with its own backslash kept.
TEST_P(StateMessages, ParsedOrRejected) {
  const MessageCase& c = GetParam();
  StateMessage message;
  message.state = 77;  // left alone on rejection
  EXPECT_EQ(ParseStateMessage(c.text, c.host, &message), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(message.state, 77);
    return;
  }
  EXPECT_EQ(message.state, c.state);
  EXPECT_EQ(message.has_list, c.has_list);
  EXPECT_EQ(message.application_list, c.list);
}

// The case name becomes part of the test's name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateMessages,
    ::testing::Values(
        MessageCase{"MasterWithApplications", u"2HOSTA\\!Ostlin!\\APPX", u"HOSTA", true,
                    RSEI_MASTER, true, u"!Ostlin!\\APPX"},
        MessageCase{"OtherCaseNoList", u"3HOSTB", u"hostb", true, RSEI_STANDBY, false, u""},
        MessageCase{"EmptyList", u"9HOSTB\\", u"HOSTB", true, RSEI_STANDBY_FAULT_POSTPONED, true,
                    u""},
        MessageCase{"DigitZero", u"0HOSTA", u"HOSTA", true, RSEI_DISCONNECTED, false, u""},
        MessageCase{"OtherHost", u"2HOSTC\\APPX", u"HOSTB", false, 0, false, u""},
        MessageCase{"PrefixOfTheName", u"2HOST\\APPX", u"HOSTB", false, 0, false, u""},
        MessageCase{"Letter", u"XHOSTA", u"HOSTA", false, 0, false, u""},
        MessageCase{"Empty", u"", u"HOSTA", false, 0, false, u""},
        MessageCase{"DigitOnly", u"2", u"HOSTA", false, 0, false, u""}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(VersionRecord, FourBytesOrDropped) {
  // Read with the lowest byte first: 00 00 03 07 gives 0x07030000.
  const BYTE record[4] = {0x00, 0x00, 0x03, 0x07};
  DWORD version = 5;
  EXPECT_FALSE(ReadVersionRecord(record, 3, &version));
  EXPECT_FALSE(ReadVersionRecord(nullptr, 4, &version));
  EXPECT_EQ(version, 5u);
  ASSERT_TRUE(ReadVersionRecord(record, 4, &version));
  EXPECT_EQ(version, 0x07030000u);
  // 0x07030000 and 0x0702FFFF are neighbours, so these two lines pin the exact version at which
  // the answer changes.
  EXPECT_TRUE(AnnounceAsUtf16(version));
  EXPECT_FALSE(AnnounceAsUtf16(0x0702FFFFu));
  EXPECT_FALSE(AnnounceAsUtf16(0));
}

}  // namespace
