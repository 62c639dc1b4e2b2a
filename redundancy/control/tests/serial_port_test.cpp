// The serial cable through pseudo-terminal pairs: the test holds the line's
// far end (the master) and the port under test opens the slave as COM1.
// Frames on the line, two frames in one read, a split frame, an oversized
// frame, the quit telegram and the ping ticks of a silent cable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "platform/serial/tests/pty_line.h"
#include "redundancy/control/serial_port.h"
#include "redundancy/control/tests/recording_diagnosis.h"
#include "redundancy/control/telegram/partner_info.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using namespace std::chrono_literals;

class TandrelSerialPortTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(line_.List(u"COM1"));
    port_ = std::make_unique<CSerialPort>(u"HOSTA", u"HOSTB", &diagnosis_);
  }
  void TearDown() override {
    port_.reset();
    InstanceTest::TearDown();
  }
  bool Open() { return port_->COM(1, 19200, 2, 8, 0); }
  void Listen() {
    ASSERT_TRUE(port_->StartListen(
        [this](const WCHAR* text, size_t, int source) {
          std::lock_guard<std::mutex> hold(lock_);
          telegrams_.push_back(std::to_string(source) + " " + zyl::platform::Utf16ToUtf8Lossy(text));
        },
        [this](bool status, const DWORD* flags) {
          std::lock_guard<std::mutex> hold(lock_);
          // A report with the comm-event flags (Notify) is no change.
          if (flags != nullptr) {
            notified_.emplace_back(status, *flags);
          } else {
            statuses_.push_back(status);
          }
        },
        0));
  }
  void LineWrite(const std::string& bytes) { ASSERT_TRUE(line_.Write(bytes)); }
  // The port open and listening, the line up by a frame of the partner,
  // that frame taken by a ping tick.
  void ConnectedLine() {
    ASSERT_TRUE(Open());
    ASSERT_NO_FATAL_FAILURE(Listen());
    LineWrite(State(7, u"hostb") + "#");
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return Statuses().size() == 1; }, 10s));
    port_->PingTick();
  }
  std::string LineRead(size_t count) { return line_.Read(count); }
  size_t Telegrams() {
    std::lock_guard<std::mutex> hold(lock_);
    return telegrams_.size();
  }
  std::vector<bool> Statuses() {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_;
  }
  std::vector<std::pair<bool, DWORD>> Notified() {
    std::lock_guard<std::mutex> hold(lock_);
    return notified_;
  }
  static std::string State(DWORD sequence, const std::u16string& sender) {
    return zyl::platform::Utf16ToUtf8Lossy(WriteStateTelegram(sequence, false, sender, 2, 3, 1));
  }

  zyl::test::PtyLine line_;
  RecordingDiagnosis diagnosis_;
  std::unique_ptr<CSerialPort> port_;
  std::mutex lock_;
  std::vector<std::string> telegrams_;
  std::vector<bool> statuses_;
  std::vector<std::pair<bool, DWORD>> notified_;
};

TEST_F(TandrelSerialPortTest, PortNumbersOutsideOneTo255AndUnlistedPortsAreRefused) {
  EXPECT_FALSE(port_->COM(0, 19200, 2, 8, 0));
  EXPECT_FALSE(port_->COM(256, 19200, 2, 8, 0));
  EXPECT_FALSE(port_->COM(2, 19200, 2, 8, 0));
  EXPECT_FALSE(port_->COM(1, 19200, 5, 8, 0));  // no such parity
  EXPECT_FALSE(port_->IsOpen());
  ASSERT_TRUE(Open());
  // Exclusive: a second opener of the same port is refused.
  CSerialPort other(u"HOSTA", u"HOSTB");
  EXPECT_FALSE(other.COM(1, 19200, 2, 8, 0));
}

TEST_F(TandrelSerialPortTest, AFrameIsTheTextAndItsEndMark) {
  ASSERT_TRUE(Open());
  EXPECT_EQ(port_->Write(u"17>v!a!1.000000!1.000000", true), 25);
  const std::string line = LineRead(25);
  EXPECT_EQ(line, "17>v!a!1.000000!1.000000#");
}

TEST_F(TandrelSerialPortTest, FramesAreTakenWholeHoweverTheReadsCutThem) {
  ASSERT_TRUE(Open());
  ASSERT_NO_FATAL_FAILURE(Listen());
  const std::string one = State(1, u"hostb"), two = State(2, u"hostb"), three = State(3, u"hostb");
  LineWrite(one + "#" + two + "#");  // two frames in one read
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 2; }, 10s));
  // A frame split over two reads (handed over as the listen thread does).
  const std::string second_part = three.substr(5) + "#";
  port_->CheckDatagram(reinterpret_cast<const BYTE*>(three.data()), 5);
  EXPECT_EQ(Telegrams(), 2u);
  port_->CheckDatagram(reinterpret_cast<const BYTE*>(second_part.data()), second_part.size());
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 3; }, 10s));
  {
    std::lock_guard<std::mutex> hold(lock_);
    EXPECT_EQ(telegrams_, (std::vector<std::string>{"3 " + one, "3 " + two, "3 " + three}));
  }
  EXPECT_EQ(Statuses(), std::vector<bool>{true});
}

TEST_F(TandrelSerialPortTest, AFrameBeyond128CharactersLosesTheRestButTheLineGoesOn) {
  ASSERT_TRUE(Open());
  ASSERT_NO_FATAL_FAILURE(Listen());
  LineWrite(std::string(129, 'x') + "#");
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return diagnosis_.Traced("collect buffer (129 chars) exceeded"); }, 10s));
  const std::string next = State(4, u"hostb");
  LineWrite(next + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 1; }, 10s));
  std::lock_guard<std::mutex> hold(lock_);
  EXPECT_EQ(telegrams_[0], "3 " + next);
}

TEST_F(TandrelSerialPortTest, QuitDisconnectsAtOnceAndTheNextFrameConnects) {
  ASSERT_TRUE(Open());
  ASSERT_NO_FATAL_FAILURE(Listen());
  LineWrite(State(5, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Statuses().size() == 1; }, 10s));
  LineWrite(zyl::platform::Utf16ToUtf8Lossy(WriteBareTelegram(kUnsequencedTelegram, u'q', false, u"hostb")) + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Statuses().size() == 2; }, 10s));
  LineWrite(State(6, u"hostc") + "#");  // any frame counts for the line
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Statuses().size() == 3; }, 10s));
  EXPECT_EQ(Statuses(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(diagnosis_.Traced("unknown sender"));
}

// Notify hands the last comm-event flags to the status callback with the
// line's status as judged: a silent line is never reported as connected by
// it, and it changes nothing the pings decide.
TEST_F(TandrelSerialPortTest, NotifyReportsTheCommEventFlagsWithTheStatusAsJudged) {
  ASSERT_TRUE(Open());
  ASSERT_NO_FATAL_FAILURE(Listen());
  port_->Notify();
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Notified().size() == 1; }, 10s));
  EXPECT_EQ(Notified()[0], std::make_pair(false, port_->LastCommEvents()));
  EXPECT_TRUE(Statuses().empty());
  EXPECT_FALSE(port_->Connected());

  LineWrite(State(8, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Statuses().size() == 1; }, 10s));
  port_->Notify();
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Notified().size() == 2; }, 10s));
  EXPECT_EQ(Notified()[1], std::make_pair(true, port_->LastCommEvents()));
  // The line goes on as the pings judge it: still connected, then lost on
  // the fifth silent tick, once.
  port_->PingTick();
  for (int tick = 1; tick <= 5; ++tick) port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Notified().size(), 2u);
}

TEST_F(TandrelSerialPortTest, ASilentCableIsDisconnectedOnTheFifthPingTick) {
  ASSERT_TRUE(Open());
  ASSERT_NO_FATAL_FAILURE(Listen());
  LineWrite(State(7, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Statuses().size() == 1; }, 10s));
  port_->PingTick();  // the frame since the last tick
  for (int tick = 1; tick <= 4; ++tick) {
    port_->PingTick();
    EXPECT_TRUE(diagnosis_.Traced("waiting for partner ping (" + std::to_string(tick) + "/4)"));
    EXPECT_EQ(Statuses().size(), 1u);
  }
  port_->PingTick();
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true, false}));
  // Each tick put a ping on the line.
  const std::string ping =
      zyl::platform::Utf16ToUtf8Lossy(WriteBareTelegram(kUnsequencedTelegram, u'p', false, u"HOSTA")) + "#";
  const std::string line = LineRead(7 * ping.size());
  EXPECT_EQ(line.substr(0, ping.size()), ping);
  EXPECT_EQ(line.size(), 7 * ping.size());
}

// A recheck (asked for when an RPC link to the partner changes) judges the
// line within two ping ticks, also right after a frame: a dead line is lost
// on the second tick, a live one (a frame within a tick) stays.
TEST_F(TandrelSerialPortTest, ARecheckJudgesTheLineWithinTwoPingTicksEvenRightAfterAFrame) {
  ASSERT_NO_FATAL_FAILURE(ConnectedLine());
  // Live: a frame, the recheck, a tick, a frame, a tick.
  LineWrite(State(8, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 2; }, 10s));
  port_->Recheck();
  port_->PingTick();
  LineWrite(State(9, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 3; }, 10s));
  port_->PingTick();
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true}));
  // Dead: a frame, the recheck, two silent ticks.
  LineWrite(State(10, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 4; }, 10s));
  port_->Recheck();
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true}));
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true, false}));
}

// The recheck comes the moment the partner's RPC links end; its last frames
// may still be on the line or unread then. A frame read after the recheck
// but before the next tick does not keep a line alive whose partner has
// gone: it is lost on the second tick, as a silent one.
TEST_F(TandrelSerialPortTest, AFrameStillOnTheLineAtTheRecheckDoesNotKeepADeadLineUp) {
  ASSERT_NO_FATAL_FAILURE(ConnectedLine());
  port_->Recheck();
  LineWrite(State(8, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 2; }, 10s));
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true}));
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true, false}));
}

// RPC links change in steps a few seconds apart, so a recheck can come
// while the line is on its last tick from an earlier one. The frames the
// partner sent before it went then do not keep the line up either: it is
// lost on the next tick.
TEST_F(TandrelSerialPortTest, ARecheckOnTheLastTickJudgesByTheFramesAfterIt) {
  ASSERT_NO_FATAL_FAILURE(ConnectedLine());
  port_->Recheck();
  port_->PingTick();
  ASSERT_TRUE(diagnosis_.Traced("waiting for partner ping (4/4)"));
  LineWrite(State(8, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 2; }, 10s));
  port_->Recheck();
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true, false}));
}

// A live partner whose ping ticks come just before ours: after a recheck
// its ping lands a hair before our next tick, well after the recheck, and
// its next one a hair after the tick that judges the line. A frame read
// later than the recheck's grace keeps the line up; the line is still lost
// on the second tick when nothing comes after.
TEST_F(TandrelSerialPortTest, AFrameWellAfterTheRecheckKeepsALiveLineUp) {
  ASSERT_NO_FATAL_FAILURE(ConnectedLine());
  port_->Recheck();
  // The grace is a time rule: only time passing can show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(CSerialPort::kRecheckGraceMs + 100));
  LineWrite(State(8, u"hostb") + "#");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Telegrams() == 2; }, 10s));
  port_->PingTick();
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true}));
  EXPECT_FALSE(diagnosis_.Traced("TIMEOUT"));
  // Silent from here: lost on the fifth tick as any silent line.
  for (int tick = 0; tick < 3; ++tick) port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true}));
  port_->PingTick();
  EXPECT_EQ(Statuses(), (std::vector<bool>{true, false}));
}

struct CableEnd {
  std::mutex lock;
  std::vector<bool> statuses;
  std::vector<std::string> telegrams;
  std::vector<bool> Statuses() {
    std::lock_guard<std::mutex> hold(lock);
    return statuses;
  }
  bool Heard(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& t : telegrams)
      if (t == text) return true;
    return false;
  }
};

TEST(TandrelSerialCableTest, TwoServersJudgeTheCableByTheirPingsAcrossCutAndRestore) {
  zyl::test::TempInstance instance;
  zyl::test::PtyCable cable;
  ASSERT_TRUE(cable.ok());
  ASSERT_TRUE(cable.List(u"COM1", u"COM2"));
  CableEnd ends[2];
  CSerialPort a(u"HOSTA", u"HOSTB"), b(u"HOSTB", u"HOSTA");
  CSerialPort* ports[2] = {&a, &b};
  for (int end = 0; end < 2; ++end) {
    ASSERT_TRUE(ports[end]->COM(end + 1, 19200, 2, 8, 0));
    CableEnd* e = &ends[end];
    ASSERT_TRUE(ports[end]->StartListen(
        [e](const WCHAR* text, size_t, int) {
          std::lock_guard<std::mutex> hold(e->lock);
          e->telegrams.push_back(zyl::platform::Utf16ToUtf8Lossy(text));
        },
        [e](bool status, const DWORD*) {
          std::lock_guard<std::mutex> hold(e->lock);
          e->statuses.push_back(status);
        },
        100));
  }
  // Each side's pings make the line connected on the other side.
  for (CableEnd& e : ends)
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return e.Statuses() == std::vector<bool>{true}; }, 30s));
  const std::u16string state = WriteStateTelegram(9, false, u"HOSTA", 2, 3, 1);
  ASSERT_EQ(a.Write(state, true), static_cast<int>(state.size() + 1));
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return ends[1].Heard(zyl::platform::Utf16ToUtf8Lossy(state)); }, 30s));

  cable.Cut(true);
  for (CableEnd& e : ends)
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] { return e.Statuses() == std::vector<bool>{true, false}; }, 30s));
  cable.Cut(false);
  for (CableEnd& e : ends)
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] { return e.Statuses() == std::vector<bool>{true, false, true}; }, 30s));
  a.Close();
  b.Close();
}

}  // namespace
}  // namespace zyl::redundancy
