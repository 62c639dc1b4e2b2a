/*
 * Turns a shutdown request into either a shutdown scheduled with logind or a written record,
 * depending on whether the registry marks this instance as the machine's owner. The shorter entry
 * point forwards to the Ex one, which checks delay, computer name and privilege in that order; a
 * refusal sets the last error before anything is logged. What passes is packed into one request
 * that the scheduling, logging and recording helpers share. The owner logs after logind has
 * accepted; other instances log first and then append to their record file.
 */
#include "platform/service/system_shutdown.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/instance/instance.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"

namespace zyl::platform {
namespace {

constexpr DWORD kShutdownEventId = 1074;

std::string UtcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string OneLine(LPCWSTR message) {
  std::string text = message ? Utf16ToUtf8Lossy(message) : std::string();
  for (char& c : text) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character lie at 0x80
    // and above and would otherwise compare as negative, thus below 0x20. "a\r\nb" becomes "a  b",
    // one blank per control byte.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

struct Request {
  std::string message;  // one line, UTF-8
  DWORD delay;
  bool force;
  bool reboot;
  DWORD reason;
};

void ReportToEventLog(const Request& request, bool scheduled) {
  std::string program = ExecutablePath();
  const size_t slash = program.rfind('/');
  if (slash != std::string::npos) program.erase(0, slash + 1);
  WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(computer, &size);
  char line[256];
  // A long program or computer name is cut at 255 characters here; the caller's message travels as
  // a second string and is not cut with it.
  snprintf(line, sizeof(line), "%s of computer %s %s by %s (process %d): delay %u s, reason 0x%08X, message:",
           request.reboot ? "Restart" : "Shutdown", Utf16ToUtf8Lossy(computer).c_str(),
           scheduled ? "scheduled" : "requested (recorded only, the instance does not own the machine)",
           program.c_str(), static_cast<int>(getpid()), request.delay, request.reason);
  HANDLE source = RegisterEventSourceA(nullptr, "System Shutdown");
  if (source == nullptr) return;
  LPCSTR strings[2] = {line, request.message.c_str()};
  ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, kShutdownEventId, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

bool RecordInRuntimeFolder(const Request& request) {
  if (RuntimeDir().empty()) return false;
  const std::string path = ShutdownRequestFilePath();
  // Append mode keeps several processes from overwriting one another's lines, and O_NOFOLLOW makes
  // the open fail when the path is a symbolic link.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  char head[128];
  snprintf(head, sizeof(head), "%s delay=%u force=%d reboot=%d reason=0x%08X message=", UtcNow().c_str(),
           request.delay, request.force ? 1 : 0, request.reboot ? 1 : 0, request.reason);
  const std::string line = head + request.message + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (!written) SetLastErrorFromErrno();
  close(fd);
  return written;
}

// logind: the wall message, then the shutdown at now + delay.
bool ScheduleWithLogind(const Request& request) {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    SetLastError(ErrorFromErrno(-result));
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The message is a courtesy: a logind without it still shuts down.
  sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "SetWallMessage", &error, nullptr, "sb", request.message.c_str(), 1);
  // Freeing also resets the error to its empty state, which the next call needs because it reuses
  // the variable.
  sd_bus_error_free(&error);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // logind expects an absolute wall-clock time in microseconds. The delay is widened before the
  // multiplication: 5000 s gives 5,000,000,000, more than 32 bits hold.
  const uint64_t usec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u +
                        static_cast<uint64_t>(request.delay) * 1000000u;
  result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "ScheduleShutdown", &error, nullptr, "st",
                              request.reboot ? "reboot" : "poweroff", usec);
  // An errno carried by the bus error is preferred; without one the negative result is turned back
  // into an errno.
  if (result < 0) SetLastError(ErrorFromErrno(sd_bus_error_get_errno(&error) ? sd_bus_error_get_errno(&error) : -result));
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return result >= 0;
}

}  // namespace

bool InstanceOwnsMachine() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  // A missing value, a wrong type or another read failure counts as not owning the machine, so an
  // unmarked instance does not reboot it.
  return RegGetValueW(HKEY_LOCAL_MACHINE, kPlatformKey, kOwnsMachineValue, RRF_RT_REG_DWORD, nullptr, &value,
                      &size) == ERROR_SUCCESS &&
         value != 0;
}

bool MayShutDownMachine() {
  if (geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_SYS_BOOT is 22, so this tests bit 22 (mask 0x00400000) of the first 32-bit word.
  return (data[CAP_SYS_BOOT / 32].effective & (1u << (CAP_SYS_BOOT % 32))) != 0;
}

std::string ShutdownRequestFilePath() { return RuntimeDir() + "/shutdown-requests.txt"; }

}  // namespace zyl::platform

BOOL InitiateSystemShutdownExW(LPWSTR machine_name, LPWSTR message, DWORD timeout_seconds,
                               BOOL force_apps_closed, BOOL reboot_after_shutdown, DWORD reason) {
  using namespace zyl::platform;
  if (timeout_seconds > MAX_SHUTDOWN_TIMEOUT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsLocalComputerName(machine_name)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!MayShutDownMachine()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  const Request request{OneLine(message), timeout_seconds, force_apps_closed != FALSE,
                        reboot_after_shutdown != FALSE, reason};
  if (InstanceOwnsMachine()) {
    if (!ScheduleWithLogind(request)) return FALSE;
    ReportToEventLog(request, true);
    return TRUE;
  }
  // Logging comes first, so the event-log calls cannot overwrite the last error that a failed
  // record leaves for the caller.
  ReportToEventLog(request, false);
  if (!RecordInRuntimeFolder(request)) return FALSE;
  return TRUE;
}

BOOL InitiateSystemShutdownW(LPWSTR machine_name, LPWSTR message, DWORD timeout_seconds,
                             BOOL force_apps_closed, BOOL reboot_after_shutdown) {
  return InitiateSystemShutdownExW(machine_name, message, timeout_seconds, force_apps_closed,
                                   reboot_after_shutdown, SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_MINOR_OTHER);
}
