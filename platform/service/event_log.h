// The event log: RegisterEventSource, ReportEvent, DeregisterEventSource.
//
// Each event goes to syslog (ident = the source name, facility LOG_DAEMON,
// priority from the event type) and is appended as one line to
// <root>/log/eventlog.txt (mode 0640), so that operators and tests on
// machines without a syslog daemon read the same texts. The line is
//   <UTC time> <TYPE> <source>[<pid>] <event id>/<category>: <text>
// where the text is the insertion strings joined by a blank. Control
// characters in the strings (line ends included) become blanks, so one event
// is always one line.
//
// Handles are objects of this process, checked on every call. Any thread may
// report; reports are serialised by one process-wide lock (syslog's ident is
// process-wide).
//
// Deliberate differences from Windows: there are no message files; the
// event text is the insertion strings themselves. Only the local computer's
// log exists (another server name fails with ERROR_NOT_SUPPORTED). The user
// SID is not recorded; raw data is appended to the line in hex (at most 256
// bytes shown).
#pragma once

#include <string>

#include "platform/base/types.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

using PSID = void*;

HANDLE RegisterEventSourceW(LPCWSTR server_name, LPCWSTR source_name);
HANDLE RegisterEventSourceA(LPCSTR server_name, LPCSTR source_name);
BOOL DeregisterEventSource(HANDLE event_log);
BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, LPVOID raw_data);
BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data);

namespace zyl::platform {
// Path of the event log file of the instance.
std::string EventLogFilePath();
}  // namespace zyl::platform
