// A serial line for tests: a pseudo-terminal pair whose slave is listed as a
// COM port (HKLM "HARDWARE\DEVICEMAP\SERIALCOMM") and whose master the test
// holds as the far end of the line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"

namespace zyl::test {

// Lists `device` as `com` ("COM1"); true on success.
inline bool ListCommPort(const std::string& device, const std::u16string& com) {
  const std::u16string name = zyl::platform::Utf8ToUtf16Lossy(device);
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", name.c_str(), REG_SZ,
                         com.c_str(), static_cast<DWORD>((com.size() + 1) * 2)) == ERROR_SUCCESS;
}

class PtyLine {
 public:
  PtyLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && (grantpt(master_) != 0 || unlockpt(master_) != 0)) {
      close(master_);
      master_ = -1;
    }
    if (master_ >= 0) slave_ = ptsname(master_);
  }
  ~PtyLine() {
    if (held_ >= 0) close(held_);
    if (master_ >= 0) close(master_);
  }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  bool valid() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  // Lists the slave as `com`.
  bool List(const std::u16string& com) const { return valid() && ListCommPort(slave_, com); }

  // Keeps the slave open in raw mode, as a device's port is there and
  // silent before and after a program uses it: nothing typed at the line
  // is echoed back while no program has the port open, and the master does
  // not hang up when the program ends. The program's own open is not kept
  // from the port (the lock that makes a port exclusive is not taken).
  bool Hold() {
    if (held_ >= 0) return true;
    held_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (held_ < 0 || tcgetattr(held_, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(held_, TCSANOW, &tio) == 0;
  }

  // Writes all of `bytes` to the line; false when it could not.
  bool Write(const std::string& bytes) const {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Bytes from the line until `count` came or `timeout` passed.
  std::string Read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int held_ = -1;
  std::string slave_;
};

// A null-modem cable made of two pseudo-terminal pairs: each side opens one
// slave; the relay copies between the masters unless the cable is cut.
class PtyCable {
 public:
  PtyCable() {
    ok_ = ends_[0].valid() && ends_[1].valid() && pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) relay_ = std::thread([this] { Relay(); });
  }
  ~PtyCable() {
    if (relay_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      relay_.join();
    }
    for (int fd : stop_)
      if (fd >= 0) close(fd);
  }
  PtyCable(const PtyCable&) = delete;
  PtyCable& operator=(const PtyCable&) = delete;

  bool ok() const { return ok_; }
  const PtyLine& End(int end) const { return ends_[end]; }
  // Holds both ends (PtyLine::Hold), for programs that open and close
  // their port while the cable stays: the relay then never sees a hang-up
  // and never blocks on an end whose program does not read (what does not
  // fit is lost, as on a line).
  bool Hold() {
    for (PtyLine& end : ends_) {
      const int flags = fcntl(end.master(), F_GETFL);
      if (!end.Hold() || flags < 0 || fcntl(end.master(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
    }
    return true;
  }
  // Lists end 0's slave as `com0`, end 1's as `com1`.
  bool List(const std::u16string& com0, const std::u16string& com1) const {
    return ends_[0].List(com0) && ends_[1].List(com1);
  }
  void Cut(bool cut) { cut_ = cut; }

 private:
  void Relay() {
    char buffer[256];
    for (;;) {
      pollfd p[3] = {{ends_[0].master(), POLLIN, 0}, {ends_[1].master(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 3, 100) < 0 || p[2].revents) return;
      for (int end = 0; end < 2; ++end) {
        if (!(p[end].revents & POLLIN)) continue;
        const ssize_t n = read(ends_[end].master(), buffer, sizeof(buffer));
        if (n > 0 && !cut_) (void)!write(ends_[1 - end].master(), buffer, static_cast<size_t>(n));
      }
    }
  }
  PtyLine ends_[2];
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> cut_{false};
  std::thread relay_;
};

}  // namespace zyl::test
