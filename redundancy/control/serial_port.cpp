#include "redundancy/control/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/telegram/partner_info.h"
#include "redundancy/rpc/diagnosis_line.h"

namespace zyl::redundancy {

namespace {

constexpr const WCHAR* kSerialMap = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr size_t kReadMax = 127;

// The device listed for "COM<port>", empty when none.
std::string DeviceOf(int port) {
  const std::u16string wanted = u"COM" + zyl::platform::Utf8ToUtf16Lossy(std::to_string(port));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialMap, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  std::string device;
  for (DWORD index = 0;; ++index) {
    WCHAR name[260];
    DWORD name_size = 260;
    WCHAR data[64] = {};
    DWORD data_size = sizeof(data) - sizeof(WCHAR);
    DWORD type = 0;
    if (RegEnumValueW(key, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data),
                      &data_size) != ERROR_SUCCESS)
      break;
    if (type != REG_SZ) continue;
    std::u16string com(data);
    for (auto& c : com)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (com == wanted) {
      device = zyl::platform::Utf16ToUtf8Lossy(std::u16string(name, name_size));
      break;
    }
  }
  RegCloseKey(key);
  return device;
}

speed_t Speed(DWORD baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

std::u16string Lower(std::u16string text) {
  for (auto& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

}  // namespace

CSerialPort::CSerialPort(const std::u16string& local_name, const std::u16string& partner_name,
                         CDiagnosisBase* diagnosis)
    : local_name_(local_name.substr(0, 16)),
      partner_name_(partner_name.substr(0, 16)),
      diagnosis_(diagnosis) {}

CSerialPort::~CSerialPort() { Close(); }

void CSerialPort::Trace(DWORD level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  VTraceDiagnosisLine(diagnosis_, level, format, args);
  va_end(args);
}

bool CSerialPort::COM(int port, DWORD baud, int parity, int data_bits, int stop_bits) {
  if (port < 1 || port > 255) return false;
  if (fd_ >= 0) Close();
  const std::string device = DeviceOf(port);
  if (device.empty()) {
    Trace(1, "SerPort::COM%d - no such port", port);
    return false;
  }
  termios tio{};
  const speed_t speed = Speed(baud);
  if (speed == B0 || data_bits < 5 || data_bits > 8 || parity < 0 || parity > 4 || stop_bits < 0 ||
      stop_bits > 2)
    return false;
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Exclusive, as a COM port is: a second opener is refused.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || tcgetattr(fd, &tio) != 0) {
    close(fd);
    return false;
  }
  ioctl(fd, TIOCEXCL);
  cfmakeraw(&tio);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag |= data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8;
  switch (parity) {
    case 0: tio.c_cflag |= PARENB; break;                    // even
    case 1: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;  // mark
    case 3: tio.c_cflag |= PARENB | PARODD; break;           // odd
    case 4: tio.c_cflag |= PARENB | CMSPAR; break;           // space
    default: break;                                          // none
  }
  if (parity != 2) tio.c_iflag |= INPCK;
  if (stop_bits != 0) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VSTART] = 17;
  tio.c_cc[VSTOP] = 19;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    close(fd);
    return false;
  }
  tcflush(fd, TCIOFLUSH);
  int dtr = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &dtr);  // a pseudo-terminal has no modem lines
  fd_ = fd;
  Trace(64, "SerPort::COM%d opened", port);
  return true;
}

void CSerialPort::Close() {
  StopListen();
  if (fd_ < 0) return;
  Trace(64, "SerPort::Close");
  close(fd_);
  fd_ = -1;
}

int CSerialPort::Write(const std::u16string& text, bool wait) {
  if (fd_ < 0) return -1;
  std::string frame = zyl::platform::Utf16ToUtf8Lossy(std::u16string(text.c_str()));
  frame += '#';
  std::unique_lock<std::timed_mutex> writing(write_lock_, std::defer_lock);
  if (wait) {
    if (!writing.try_lock_for(std::chrono::seconds(3))) {
      Trace(1, "SerPort::Write - waiting for write-Mutex TIMEOUT (3s)!");
      return -1;
    }
  } else if (!writing.try_lock()) {
    Trace(1, "SerPort::Write - m_hMutexWrite not available -> skip");
    return -1;
  }
  size_t written = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (written < frame.size() && std::chrono::steady_clock::now() < until) {
    const ssize_t n = write(fd_, frame.data() + written, frame.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  if (written < frame.size())
    Trace(1, "SerPort::Write - '%s' written: %zu of %zu", frame.c_str(), written, frame.size());
  return written == 0 && frame.size() != 0 ? -1 : static_cast<int>(written);
}

bool CSerialPort::StartListen(PartnerInputFn partner_input, StatusFn status, DWORD ping_ms) {
  if (listening_ || !partner_input || fd_ < 0) return false;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    partner_input_ = std::move(partner_input);
    status_ = std::move(status);
    missed_pings_ = 0;
  }
  listening_ = true;
  listen_thread_ = std::thread([this] { ListenThread(); });
  Trace(64, "SerPort::StartListen - listen thread started");
  if (ping_ms != 0) {
    ping_stop_ = false;
    ping_thread_ = std::thread([this, ping_ms] { PingThread(ping_ms); });
  }
  return true;
}

void CSerialPort::PingThread(DWORD period_ms) {
  std::unique_lock<std::mutex> hold(ping_lock_);
  while (!ping_wake_.wait_for(hold, std::chrono::milliseconds(period_ms), [this] { return ping_stop_; })) {
    hold.unlock();
    PingTick();
    hold.lock();
  }
}

void CSerialPort::ListenThread() {
  Trace(64, "SerPort::ListenCommThread - starting ...");
  BYTE buffer[kReadMax];
  while (listening_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, 500);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (ready <= 0 || !(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // The other end of the line is gone for now: wait, do not spin.
        pollfd wake{wake_[0], POLLIN, 0};
        if (poll(&wake, 1, 500) > 0) break;
      }
      continue;
    }
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n > 0) CheckDatagram(buffer, static_cast<size_t>(n));
  }
  Trace(64, "SerPort::ListenCommThread - done");
}

void CSerialPort::StopListen() {
  if (!listening_) return;
  {
    std::lock_guard<std::mutex> hold(ping_lock_);
    ping_stop_ = true;
    ping_wake_.notify_all();
  }
  if (ping_thread_.joinable()) ping_thread_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    frame_received_ = false;
  }
  Trace(64, "SerPort::StopListen - sending disconnect to partner");
  listening_ = false;
  const char wake = 1;
  (void)!write(wake_[1], &wake, 1);
  // The listen thread waits at most 500 ms at a time and reads without
  // blocking: it ends promptly.
  if (listen_thread_.joinable()) listen_thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
  Write(WriteBareTelegram(kUnsequencedTelegram, u'q', false, local_name_), true);
  if (fd_ >= 0) {
    int dtr = TIOCM_DTR;
    ioctl(fd_, TIOCMBIC, &dtr);
    tcdrain(fd_);
    tcflush(fd_, TCIOFLUSH);
  }
  std::lock_guard<std::mutex> hold(lock_);
  partner_input_ = nullptr;
  status_ = nullptr;
}

bool CSerialPort::Connected() {
  std::lock_guard<std::mutex> hold(lock_);
  return connected_;
}

void CSerialPort::SetStatus(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  if (status_) status_(connected, nullptr);
}

void CSerialPort::CheckDatagram(const BYTE* bytes, size_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  if (blocks_++ % 20 == 0)
    Trace(64, "SerPort::CheckDatagram - received datagram (%zu bytes, Total rx: %u)", count, blocks_);
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != '#') {
      if (collect_.size() < kCollectMax) {
        collect_ += static_cast<char16_t>(bytes[i]);
      } else if (!overflow_traced_) {
        overflow_traced_ = true;
        Trace(1, "SerPort::CheckDatagram - collect buffer (%zu chars) exceeded !", kCollectMax + 1);
      }
      continue;
    }
    // A whole frame: the line works, whatever the frame holds.
    bool line_up = true;
    const std::u16string text = collect_;
    const std::string shown = zyl::platform::Utf16ToUtf8Lossy(text);
    collect_.clear();
    overflow_traced_ = false;
    CPartnerInfo info(text.c_str(), text.size());
    if (info.Sequence() < 0) {
      Trace(1, "SerPort::CheckDatagram - datagram cnt missing -> discarded !");
    } else if (info.Sender().empty()) {
      Trace(1, "SerPort::CheckDatagram - header corrupted '%s' -> discarded !", shown.c_str());
    } else if (info.Sender() != Lower(partner_name_)) {
      Trace(1, "SerPort::CheckDatagram - unknown sender '%s' -> discarded !", shown.c_str());
    } else {
      switch (info.Type()) {
        case RQ_TYPE_FORMATERROR:
          Trace(1, "SerPort::CheckDatagram - Telegram format error '%s' -> discarded !", shown.c_str());
          break;
        case RQ_TYPE_VALUE:
        case RQ_TYPE_STATE:
        case RQ_TYPE_AS:
        case RQ_TYPE_FAILOVER:
        case RQ_TYPE_WMI:
        case RQ_TYPE_VERSION:
          if (partner_input_) partner_input_(text.c_str(), text.size(), SOURCE_SERIAL);
          break;
        case RQ_TYPE_PING:
          break;
        case RQ_TYPE_QUIT:
          Trace(64, "SerPort::CheckDatagram - recv RQ_TYPE_QUIT '%s' ", shown.c_str());
          line_up = false;
          break;
        default:
          Trace(1, "SerPort::CheckDatagram - unknown type '%s' -> discarded !", shown.c_str());
          break;
      }
    }
    if (line_up != connected_)
      Trace(64, "SerPort::CheckDatagram - line status changed: bSerConnect = %d", line_up ? 1 : 0);
    SetStatus(line_up);
    frame_received_ = line_up;
  }
}

void CSerialPort::PingTick() {
  if (!listening_) {
    std::lock_guard<std::mutex> hold(lock_);
    missed_pings_ = 0;
    SetStatus(false);
    return;
  }
  if (Write(WriteBareTelegram(kUnsequencedTelegram, u'p', false, local_name_), false) == -1)
    Trace(1, "SerPort::Ping send FAILED");
  std::lock_guard<std::mutex> hold(lock_);
  if (frame_received_) {
    SetStatus(true);
    missed_pings_ = 0;
    frame_received_ = false;
    return;
  }
  if (missed_pings_ < kMaxMissedPings) {
    ++missed_pings_;
    Trace(64, "SerPort::Ping - waiting for partner ping (%d/%d)", missed_pings_, kMaxMissedPings);
    return;
  }
  if (connected_)
    Trace(1, "SerPort::Ping - waiting for partner '%s' ping TIMEOUT",
          zyl::platform::Utf16ToUtf8Lossy(partner_name_).c_str());
  SetStatus(false);
}

void CSerialPort::Recheck() {
  std::lock_guard<std::mutex> hold(lock_);
  if (missed_pings_ < kMaxMissedPings) missed_pings_ = 3;
}

}  // namespace zyl::redundancy
