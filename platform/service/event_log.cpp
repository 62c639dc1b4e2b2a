/*
 * Sends each event to syslog and to the instance's text file; the wide and narrow entry points
 * both end in Report. A handle is a raw EventSource pointer that counts only while it is in
 * g_sources, so an unknown one is refused before it is dereferenced. g_mutex guards that set and
 * also serialises the output. ReportEventW takes it twice, in CopySource and then in Report, and
 * must not hold it between them, because std::mutex cannot be locked again by its owner.
 */
#include "platform/service/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/instance/instance.h"
#include "platform/registry/computer_name.h"

namespace zyl::platform {
namespace {

struct EventSource {
  std::string name;  // UTF-8
};

std::mutex g_mutex;
std::unordered_set<EventSource*> g_sources;  // guarded by g_mutex

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "ERROR";
    case EVENTLOG_WARNING_TYPE:
      return "WARNING";
    case EVENTLOG_INFORMATION_TYPE:
      return "INFORMATION";
    case EVENTLOG_AUDIT_SUCCESS:
      return "AUDIT_SUCCESS";
    case EVENTLOG_AUDIT_FAILURE:
      return "AUDIT_FAILURE";
    // Reached for EVENTLOG_SUCCESS; ReportEventW has refused unknown types through ValidType.
    default:
      return "SUCCESS";
  }
}

int Priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
      return LOG_NOTICE;
    // Plain success and information events share this priority.
    default:
      return LOG_INFO;
  }
}

void Sanitize(std::string* text) {
  for (char& c : *text) {
    // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative and so turn
    // into blanks. Each character is replaced singly: a CR LF pair becomes two blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
}

// True only when the whole line reached the file. syslog() returns nothing, so a problem there
// does not show in the result.
bool Report(EventSource* source, WORD type, WORD category, DWORD event_id,
            const std::string& joined, DWORD data_size, const void* raw_data) {
  std::string text = joined;
  Sanitize(&text);
  if (data_size > 0 && raw_data != nullptr) {
    static const char kHex[] = "0123456789abcdef";
    text += " data=";
    const auto* bytes = static_cast<const unsigned char*>(raw_data);
    // 300 bytes of data give 512 hex digits followed by "...".
    DWORD shown = data_size < 256 ? data_size : 256;
    for (DWORD i = 0; i < shown; ++i) {
      text += kHex[bytes[i] >> 4];
      text += kHex[bytes[i] & 15];
    }
    if (shown < data_size) text += "...";
  }

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[96];
  // The nanoseconds are cut to milliseconds: 45000000 prints as ".045".
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                now.tv_nsec / 1000000);
  std::string line = std::string(stamp) + " " + TypeName(type) + " " + source->name + "[" +
                     std::to_string(::getpid()) + "] " + std::to_string(event_id) + "/" +
                     std::to_string(category) + ": " + text + "\n";

  std::lock_guard<std::mutex> lock(g_mutex);
  // openlog may keep the pointer instead of copying the name, so the name has to live until
  // closelog. The source here is the caller's own copy, which does.
  openlog(source->name.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // The text goes in as an argument, so a percent sign in it is not read as a format. It carries
  // no time stamp; that is part of the file line only.
  syslog(Priority(type), "%s", text.c_str());
  closelog();

  std::string path = EventLogFilePath();
  if (path.empty()) return false;
  // Opened anew for each event, so a file that was moved or deleted is created again by the next
  // one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st {};
  // The umask may narrow the mode given to open: with 077 a new file gets 0600. This brings it to
  // 0640; if that fails, the event is still written.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0640) ::fchmod(fd, 0640);
  // One write per line: appends of several processes never interleave.
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so it gets a fixed error code.
    SetLastError(n < 0 ? ErrorFromErrno(err) : ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

}  // namespace

std::string EventLogFilePath() {
  const std::string dir = LogDir();
  // Report takes the empty path as failure, after syslog has had the event.
  if (dir.empty()) return {};
  return dir + "/eventlog.txt";
}

}  // namespace zyl::platform

using namespace zyl::platform;

HANDLE RegisterEventSourceW(LPCWSTR server_name, LPCWSTR source_name) {
  if (!IsLocalComputerName(server_name)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (source_name == nullptr || source_name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name;
  if (!Utf16ToUtf8(source_name, &name)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  // Done once here, because Report puts the name into the line as it stands.
  Sanitize(&name);
  auto* source = new EventSource{name};
  std::lock_guard<std::mutex> lock(g_mutex);
  // From here the set decides whether the handle is valid; DeregisterEventSource frees the object.
  g_sources.insert(source);
  return source;
}

HANDLE RegisterEventSourceA(LPCSTR server_name, LPCSTR source_name) {
  // Both strings must outlive the call below, which gets pointers into them.
  std::u16string server, source;
  if ((server_name != nullptr && !Utf8ToUtf16(server_name, &server)) ||
      (source_name != nullptr && !Utf8ToUtf16(source_name, &source))) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  // Null is passed on as null, so the wide function applies its own rules: no server name, or
  // ERROR_INVALID_PARAMETER for a missing source.
  return RegisterEventSourceW(server_name ? server.c_str() : nullptr,
                              source_name ? source.c_str() : nullptr);
}

BOOL DeregisterEventSource(HANDLE event_log) {
  auto* source = static_cast<EventSource*>(event_log);
  std::lock_guard<std::mutex> lock(g_mutex);
  // erase compares the pointer value only. Because it runs under the lock, two threads closing the
  // same handle cannot both reach the delete.
  if (source == nullptr || g_sources.erase(source) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete source;
  return TRUE;
}

namespace {

// Copies the source so that a concurrent DeregisterEventSource cannot free it
// under the report.
bool CopySource(HANDLE event_log, EventSource* copy) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* source = static_cast<EventSource*>(event_log);
  // The lookup and the copy share one lock; between two separate ones the source could be deleted.
  if (source == nullptr || g_sources.count(source) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *copy = *source;
  return true;
}

bool ValidType(WORD type) {
  // The types are single choices, not flags to combine: error and warning together, 0x0003, is
  // refused.
  return type == EVENTLOG_SUCCESS || type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE ||
         type == EVENTLOG_INFORMATION_TYPE || type == EVENTLOG_AUDIT_SUCCESS ||
         type == EVENTLOG_AUDIT_FAILURE;
}

}  // namespace

BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, LPVOID raw_data) {
  (void)user_sid;
  EventSource source;
  if (!CopySource(event_log, &source)) return FALSE;
  if (!ValidType(type) || (num_strings > 0 && strings == nullptr) ||
      (data_size > 0 && raw_data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string joined;
  for (WORD i = 0; i < num_strings; ++i) {
    // Checked while joining, before any output: one null string refuses the whole event.
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (i > 0) joined += ' ';
    // Unlike a source name, an event text with invalid UTF-16 is not refused. "disk" and "full"
    // join to "disk full".
    joined += Utf16ToUtf8Lossy(strings[i]);
  }
  return Report(&source, type, category, event_id, joined, data_size, raw_data) ? TRUE : FALSE;
}

BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data) {
  if (num_strings > 0 && strings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Sized once and never grown: growing would move the strings, and the pointers to short ones
  // stored inside the objects would dangle.
  std::vector<std::u16string> wide(num_strings);
  std::vector<LPCWSTR> pointers(num_strings);
  for (WORD i = 0; i < num_strings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!Utf8ToUtf16(strings[i], &wide[i])) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return FALSE;
    }
    pointers[i] = wide[i].c_str();
  }
  // Without strings this passes null, which the wide function accepts for a count of 0. The
  // handle, type and raw data are checked there, so a null string is reported before a bad handle.
  return ReportEventW(event_log, type, category, event_id, user_sid, num_strings, data_size,
                      pointers.empty() ? nullptr : pointers.data(), raw_data);
}
