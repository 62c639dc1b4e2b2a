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
#include <vector>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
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
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    const std::u16string slave = zyl::platform::Utf8ToUtf16Lossy(ptsname(master_));
    const std::u16string com = u"COM1";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", slave.c_str(),
                              REG_SZ, com.c_str(), static_cast<DWORD>((com.size() + 1) * 2)),
              ERROR_SUCCESS);
    port_ = std::make_unique<CSerialPort>(u"HOSTA", u"HOSTB", &diagnosis_);
  }
  void TearDown() override {
    port_.reset();
    close(master_);
    InstanceTest::TearDown();
  }
  bool Open() { return port_->COM(1, 19200, 2, 8, 0); }
  void Listen() {
    ASSERT_TRUE(port_->StartListen(
        [this](const WCHAR* text, size_t, int source) {
          std::lock_guard<std::mutex> hold(lock_);
          telegrams_.push_back(std::to_string(source) + " " + zyl::platform::Utf16ToUtf8Lossy(text));
        },
        [this](bool status, const DWORD*) {
          std::lock_guard<std::mutex> hold(lock_);
          statuses_.push_back(status);
        },
        0));
  }
  void LineWrite(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Bytes from the line until `count` arrived or 10 s passed.
  std::string LineRead(size_t count) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  size_t Telegrams() {
    std::lock_guard<std::mutex> hold(lock_);
    return telegrams_.size();
  }
  std::vector<bool> Statuses() {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_;
  }
  static std::string State(DWORD sequence, const std::u16string& sender) {
    return zyl::platform::Utf16ToUtf8Lossy(WriteStateTelegram(sequence, false, sender, 2, 3, 1));
  }

  int master_ = -1;
  RecordingDiagnosis diagnosis_;
  std::unique_ptr<CSerialPort> port_;
  std::mutex lock_;
  std::vector<std::string> telegrams_;
  std::vector<bool> statuses_;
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

// A null-modem cable made of two pseudo-terminal pairs: each port under test
// opens one slave; the relay copies between the masters unless cut.
class Cable {
 public:
  Cable() {
    for (int& m : master_) {
      m = posix_openpt(O_RDWR | O_NOCTTY);
      if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) ok_ = false;
    }
    ok_ = ok_ && pipe(stop_) == 0;
    if (ok_) relay_ = std::thread([this] { Relay(); });
  }
  ~Cable() {
    if (relay_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      relay_.join();
    }
    for (int fd : {master_[0], master_[1], stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  bool ok() const { return ok_; }
  std::string Slave(int end) const { return ptsname(master_[end]); }
  void Cut(bool cut) { cut_ = cut; }

 private:
  void Relay() {
    char buffer[256];
    for (;;) {
      pollfd p[3] = {{master_[0], POLLIN, 0}, {master_[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 3, 100) < 0 || p[2].revents) return;
      for (int end = 0; end < 2; ++end) {
        if (!(p[end].revents & POLLIN)) continue;
        const ssize_t n = read(master_[end], buffer, sizeof(buffer));
        if (n > 0 && !cut_) (void)!write(master_[1 - end], buffer, static_cast<size_t>(n));
      }
    }
  }
  int master_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  bool ok_ = true;
  std::atomic<bool> cut_{false};
  std::thread relay_;
};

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
  Cable cable;
  ASSERT_TRUE(cable.ok());
  for (int end = 0; end < 2; ++end) {
    const std::u16string slave = zyl::platform::Utf8ToUtf16Lossy(cable.Slave(end));
    const std::u16string com = end == 0 ? u"COM1" : u"COM2";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", slave.c_str(),
                              REG_SZ, com.c_str(), static_cast<DWORD>((com.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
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
