// COM ports over pseudo-terminal pairs: the port under test opens the slave
// (listed as COM1), the test holds the master as the far end of the line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/files/file_api.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/completion_port.h"
#include "platform/pipe/named_pipe.h"
#include "platform/registry/registry_api.h"
#include "platform/serial/comm_api.h"
#include "platform/serial/tests/pty_line.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kMax = 0xFFFFFFFFu;

class CommPortTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(line_.List(u"COM1"));
    master_ = line_.master();
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    CloseHandle(event_);
    InstanceTest::TearDown();
  }
  HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileW(u"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
  }
  void OpenPort(DWORD flags = FILE_FLAG_OVERLAPPED) {
    port_ = Open(flags);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void Timeouts(DWORD interval, DWORD multiplier, DWORD constant, DWORD write_constant = 0) {
    COMMTIMEOUTS t{interval, multiplier, constant, 0, write_constant};
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
  }
  void LineWrite(const std::string& bytes) { ASSERT_TRUE(line_.Write(bytes)); }
  std::string LineRead(size_t count) { return line_.Read(count); }
  // The result of a pending overlapped operation within 10 s.
  bool Finish(OVERLAPPED* ov, DWORD* bytes, DWORD* error) {
    if (WaitForSingleObject(ov->hEvent, 10000) != WAIT_OBJECT_0) return false;
    const BOOL ok = GetOverlappedResult(port_, ov, bytes, FALSE);
    *error = ok ? 0 : GetLastError();
    return true;
  }

  zyl::test::PtyLine line_;
  int master_ = -1;
  HANDLE port_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
};

TEST_F(CommPortTest, OpensListedPortsExclusivelyAndRefusesOthers) {
  ASSERT_NO_FATAL_FAILURE(OpenPort());
  // Exclusive: a second opener, whatever its name's form, is refused.
  EXPECT_EQ(CreateFileW(u"com1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(port_);
  port_ = CreateFileW(u"com1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(port_, INVALID_HANDLE_VALUE);

  char file_name[] = "/tmp/comport-XXXXXX";
  const int file = mkstemp(file_name);
  ASSERT_GE(file, 0);
  close(file);
  ASSERT_TRUE(zyl::test::ListCommPort(file_name, u"COM3"));
  struct Case {
    const WCHAR* name;
    DWORD disposition;
    DWORD error;
  };
  for (const Case& c : {Case{u"\\\\.\\COM2", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},  // not listed
                        Case{u"\\\\.\\COM3", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},  // no terminal
                        Case{u"\\\\.\\COM1", CREATE_ALWAYS, ERROR_INVALID_PARAMETER}}) {
    SCOPED_TRACE(zyl::platform::Utf16ToUtf8Lossy(c.name));
    EXPECT_EQ(CreateFileW(c.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  unlink(file_name);
}

// A line held open (as a device's port is there before and after a program
// uses it): what comes before the port is opened is not echoed back and is
// read once the port is open; the held line does not keep the port from
// being opened, and the line does not hang up when the port is closed.
TEST_F(CommPortTest, AHeldLineKeepsItsInputAndStaysUpAcrossOpenAndClose) {
  ASSERT_TRUE(line_.Hold());
  LineWrite("before#");
  EXPECT_EQ(line_.Read(1, 300ms), "") << "echoed";
  ASSERT_NO_FATAL_FAILURE(OpenPort(0));
  Timeouts(1, 0, 2000);
  char buffer[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(port_, buffer, 7, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "before#");
  CloseHandle(port_);
  port_ = INVALID_HANDLE_VALUE;
  pollfd p{master_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "revents " << p.revents;
  ASSERT_NO_FATAL_FAILURE(OpenPort(0));
}

TEST_F(CommPortTest, LineSettingsReachTheDeviceAndBadOnesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenPort());
  struct Case {
    DWORD baud;
    BYTE size, parity, stop;
  };
  for (const Case& c : {Case{19200, 8, NOPARITY, ONESTOPBIT}, Case{9600, 7, EVENPARITY, TWOSTOPBITS},
                        Case{115200, 8, ODDPARITY, ONESTOPBIT}, Case{4800, 7, MARKPARITY, ONESTOPBIT},
                        Case{1200, 5, SPACEPARITY, TWOSTOPBITS}}) {
    SCOPED_TRACE(testing::Message() << c.baud << " " << int(c.size) << " " << int(c.parity));
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    dcb.BaudRate = c.baud;
    dcb.ByteSize = c.size;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    dcb.fParity = c.parity != NOPARITY;
    ASSERT_TRUE(SetCommState(port_, &dcb)) << GetLastError();
    DCB back{};
    // Read back from the terminal (a pseudo-terminal keeps no framing: the
    // port keeps byte size and parity for it).
    ASSERT_TRUE(GetCommState(port_, &back));
    EXPECT_EQ(back.BaudRate, c.baud);
    EXPECT_EQ(back.ByteSize, c.size);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ(back.StopBits, c.stop);
    EXPECT_EQ(back.fParity, c.parity != NOPARITY ? 1u : 0u);
  }
  DCB good{};
  ASSERT_TRUE(GetCommState(port_, &good));
  for (int bad = 0; bad < 5; ++bad) {
    DCB dcb = good;
    switch (bad) {
      case 0: dcb.BaudRate = 12345; break;
      case 1: dcb.ByteSize = 9; break;
      case 2: dcb.Parity = 5; break;
      case 3: dcb.StopBits = 3; break;
      case 4: dcb.fOutX = 1; dcb.XonChar = dcb.XoffChar = 17; break;
    }
    EXPECT_FALSE(SetCommState(port_, &dcb)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  DCB after{};
  ASSERT_TRUE(GetCommState(port_, &after));
  EXPECT_EQ(after.BaudRate, good.BaudRate);
  EXPECT_EQ(after.ByteSize, good.ByteSize);
}

TEST_F(CommPortTest, AnOverlappedReadEndsWhenTheLineFallsSilent) {
  ASSERT_NO_FATAL_FAILURE(OpenPort());
  ASSERT_NO_FATAL_FAILURE(Timeouts(1, 0, 0));  // interval 1 ms, no totals
  char buffer[127] = {};
  OVERLAPPED ov{};
  ov.hEvent = event_;
  DWORD bytes = 0;
  ASSERT_FALSE(ReadFile(port_, buffer, sizeof(buffer), &bytes, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(event_, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_NO_FATAL_FAILURE(LineWrite("hello#"));
  DWORD error = 1;
  ASSERT_TRUE(Finish(&ov, &bytes, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(std::string(buffer, bytes), "hello#");

  // Data already there: the read takes it and ends one interval later.
  ASSERT_NO_FATAL_FAILURE(LineWrite("ab"));
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        COMSTAT stat{};
        return ClearCommError(port_, nullptr, &stat) && stat.cbInQue == 2;
      },
      10s));
  if (!ReadFile(port_, buffer, sizeof(buffer), &bytes, &ov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(Finish(&ov, &bytes, &error));
  }
  EXPECT_EQ(std::string(buffer, bytes), "ab");
}

TEST_F(CommPortTest, ReadTimeOutsAsDocumented) {
  ASSERT_NO_FATAL_FAILURE(OpenPort(0));  // blocking handle
  char buffer[8] = {};
  DWORD bytes = 1;
  // Interval MAXDWORD, no totals: at once with what is there.
  ASSERT_NO_FATAL_FAILURE(Timeouts(kMax, 0, 0));
  EXPECT_TRUE(ReadFile(port_, buffer, sizeof(buffer), &bytes, nullptr));
  EXPECT_EQ(bytes, 0u);
  // MAXDWORD, MAXDWORD, constant: nothing after the constant ...
  ASSERT_NO_FATAL_FAILURE(Timeouts(kMax, kMax, 30));
  EXPECT_TRUE(ReadFile(port_, buffer, sizeof(buffer), &bytes, nullptr));
  EXPECT_EQ(bytes, 0u);
  // ... and the first byte ends the read.
  ASSERT_NO_FATAL_FAILURE(Timeouts(kMax, kMax, 20000));
  std::thread writer([this] {
    std::this_thread::sleep_for(20ms);
    LineWrite("x");
  });
  EXPECT_TRUE(ReadFile(port_, buffer, sizeof(buffer), &bytes, nullptr));
  writer.join();
  EXPECT_EQ(std::string(buffer, bytes), "x");
  // A total: what came until it ran out.
  ASSERT_NO_FATAL_FAILURE(Timeouts(0, 0, 50));
  ASSERT_NO_FATAL_FAILURE(LineWrite("abc"));
  EXPECT_TRUE(ReadFile(port_, buffer, sizeof(buffer), &bytes, nullptr));
  EXPECT_EQ(std::string(buffer, bytes), "abc");
  // No time-outs: the buffer is filled, however the bytes come.
  ASSERT_NO_FATAL_FAILURE(Timeouts(0, 0, 0));
  std::thread pieces([this] {
    LineWrite("1234");
    std::this_thread::sleep_for(30ms);
    LineWrite("5678");
  });
  EXPECT_TRUE(ReadFile(port_, buffer, sizeof(buffer), &bytes, nullptr));
  pieces.join();
  EXPECT_EQ(std::string(buffer, bytes), "12345678");
}

TEST_F(CommPortTest, PendingOperationsEndAbortedByCancelPurgeAndClose) {
  ASSERT_NO_FATAL_FAILURE(OpenPort());
  char buffer[16];
  DWORD bytes = 0, error = 0;
  struct Way {
    const char* name;
    std::function<void()> end;
  };
  for (const Way& way : {Way{"CancelIo", [&] { EXPECT_TRUE(CancelIo(port_)); }},
                         Way{"CancelIoEx", [&] {
                               std::thread other([&] { EXPECT_TRUE(CancelIoEx(port_, nullptr)); });
                               other.join();
                             }},
                         Way{"PurgeComm", [&] { EXPECT_TRUE(PurgeComm(port_, PURGE_RXABORT)); }}}) {
    SCOPED_TRACE(way.name);
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ASSERT_FALSE(ReadFile(port_, buffer, sizeof(buffer), &bytes, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    way.end();
    ASSERT_TRUE(Finish(&ov, &bytes, &error));
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  }
  // CancelIo leaves another thread's operations alone.
  OVERLAPPED ov{};
  ov.hEvent = event_;
  ASSERT_FALSE(ReadFile(port_, buffer, sizeof(buffer), &bytes, &ov));
  std::thread other([&] { EXPECT_TRUE(CancelIo(port_)); });
  other.join();
  EXPECT_EQ(WaitForSingleObject(event_, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  // Closing the handle ends it.
  CloseHandle(port_);
  ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ov.Internal, ERROR_OPERATION_ABORTED);
  port_ = INVALID_HANDLE_VALUE;
}

TEST_F(CommPortTest, AWriteNobodyTakesRunsOutOfTimeWithWhatWentOut) {
  ASSERT_NO_FATAL_FAILURE(OpenPort());
  ASSERT_NO_FATAL_FAILURE(Timeouts(0, 0, 0, 200));
  // The far end reads nothing: the terminal's queue fills up.
  const std::string data(1 << 20, 'w');
  OVERLAPPED ov{};
  ov.hEvent = event_;
  DWORD bytes = 0, error = 0;
  if (!WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &bytes, &ov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(Finish(&ov, &bytes, &error));
  }
  EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, data.size());
  // The line is still usable: drop the queue, and a short write goes out.
  ASSERT_TRUE(PurgeComm(port_, PURGE_TXCLEAR | PURGE_RXCLEAR));
  tcflush(master_, TCIOFLUSH);
  ASSERT_TRUE(WriteFile(port_, "ok#", 3, &bytes, &ov) ||
              (GetLastError() == ERROR_IO_PENDING && Finish(&ov, &bytes, &error) && error == 0));
  EXPECT_NE(LineRead(3).find("ok#"), std::string::npos);
}

TEST_F(CommPortTest, CommEventsOfTheMask) {
  ASSERT_NO_FATAL_FAILURE(OpenPort());
  DWORD events = 0;
  OVERLAPPED ov{};
  ov.hEvent = event_;
  // Without a mask there is nothing to wait for.
  EXPECT_FALSE(WaitCommEvent(port_, &events, &ov));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_TXEMPTY));
  DWORD mask = 0;
  ASSERT_TRUE(GetCommMask(port_, &mask));
  EXPECT_EQ(mask, EV_RXCHAR | EV_TXEMPTY);
  ASSERT_FALSE(WaitCommEvent(port_, &events, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  OVERLAPPED second{};
  EXPECT_FALSE(WaitCommEvent(port_, &events, &second));  // one wait at a time
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_NO_FATAL_FAILURE(LineWrite("z"));
  DWORD bytes = 0, error = 1;
  ASSERT_TRUE(Finish(&ov, &bytes, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
  char c;
  OVERLAPPED rov{};
  rov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NO_FATAL_FAILURE(Timeouts(kMax, 0, 0));
  EXPECT_TRUE(ReadFile(port_, &c, 1, &bytes, &rov));
  EXPECT_EQ(c, 'z');

  // A write that left the queue: EV_TXEMPTY.
  ASSERT_TRUE(WriteFile(port_, "t", 1, &bytes, &rov) ||
              (GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(rov.hEvent, 10000) == WAIT_OBJECT_0));
  EXPECT_EQ(LineRead(1), "t");
  if (!WaitCommEvent(port_, &events, &ov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(Finish(&ov, &bytes, &error));
  }
  EXPECT_EQ(events, static_cast<DWORD>(EV_TXEMPTY));
  CloseHandle(rov.hEvent);

  // A new mask ends a pending wait with no event.
  ASSERT_FALSE(WaitCommEvent(port_, &events, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(SetCommMask(port_, 0x1F8));
  ASSERT_TRUE(Finish(&ov, &bytes, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(events, 0u);
}

TEST_F(CommPortTest, APseudoTerminalHasNoModemLines) {
  ASSERT_NO_FATAL_FAILURE(OpenPort());
  DWORD status = 0;
  for (DWORD function : {SETDTR, CLRDTR, SETRTS, CLRRTS}) {
    EXPECT_FALSE(EscapeCommFunction(port_, function)) << function;
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  }
  EXPECT_FALSE(GetCommModemStatus(port_, &status));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(EscapeCommFunction(port_, 77));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The line settings' DTR control still works (the lines are left alone).
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_, &dcb));
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  EXPECT_TRUE(SetCommState(port_, &dcb));
}

TEST_F(CommPortTest, ABlockingReadWaitsForItsBytesAndCancelIoExEndsIt) {
  ASSERT_NO_FATAL_FAILURE(OpenPort(0));
  char buffer[4] = {};
  DWORD bytes = 0;
  std::thread writer([this] {
    std::this_thread::sleep_for(20ms);
    LineWrite("abcd");
  });
  EXPECT_TRUE(ReadFile(port_, buffer, sizeof(buffer), &bytes, nullptr));
  writer.join();
  EXPECT_EQ(std::string(buffer, bytes), "abcd");
  BOOL ok = TRUE;
  DWORD error = 0;
  std::thread reader([&] {
    ok = ReadFile(port_, buffer, sizeof(buffer), &bytes, nullptr);
    error = GetLastError();
  });
  // Until the read is pending CancelIoEx finds nothing.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return CancelIoEx(port_, nullptr) == TRUE; }, 10s));
  reader.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

}  // namespace
