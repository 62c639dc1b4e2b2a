// System shutdown: InitiateSystemShutdownExW and the question whether this
// instance may reboot the machine it runs on.
//
// Several machine instances may share one machine (tests run dozens), so a
// shutdown request reboots the machine only for the instance marked as the
// machine's own: HKLM "Software\HALVORN\Platform", value "OwnsMachine"
// (REG_DWORD, non-zero), which the systemd units of the install write before
// the service starts. There the request goes to logind (ScheduleShutdown
// over the system bus, with the message as wall message). Every other
// instance records the request instead: one event-log entry (source
// "System Shutdown", event 1074) and one line appended to
// <root>/run/shutdown-requests.txt:
//   <UTC time> delay=<s> force=<0|1> reboot=<0|1> reason=0x<8 hex> message=<text>
// (control characters of the message become blanks). A recorded request
// succeeds like a scheduled one.
//
// Deliberate differences from Windows:
//   - The privilege is that of the process: root or CAP_SYS_BOOT in its
//     effective set stands for an enabled "SeShutdownPrivilege"; without it
//     the call fails with ERROR_PRIVILEGE_NOT_HELD (recording or not).
//   - Only the local computer can be shut down (NULL, "", ".", or the
//     computer name with or without leading backslashes); another name fails
//     with ERROR_NOT_SUPPORTED.
//   - Applications are not asked to close: `force_apps_closed` is recorded
//     but logind ends them in any case. There is no shutdown dialog.
//   - A delay above MAX_SHUTDOWN_TIMEOUT fails with ERROR_INVALID_PARAMETER.
#pragma once

#include <string>

#include "platform/base/types.h"

#define SHTDN_REASON_MAJOR_OTHER 0x00000000u
#define SHTDN_REASON_MAJOR_HARDWARE 0x00010000u
#define SHTDN_REASON_MAJOR_OPERATINGSYSTEM 0x00020000u
#define SHTDN_REASON_MAJOR_SOFTWARE 0x00030000u
#define SHTDN_REASON_MAJOR_APPLICATION 0x00040000u
#define SHTDN_REASON_MAJOR_SYSTEM 0x00050000u
#define SHTDN_REASON_MAJOR_POWER 0x00060000u
#define SHTDN_REASON_MINOR_OTHER 0x00000000u
#define SHTDN_REASON_MINOR_MAINTENANCE 0x00000001u
#define SHTDN_REASON_MINOR_INSTALLATION 0x00000002u
#define SHTDN_REASON_MINOR_HUNG 0x00000005u
#define SHTDN_REASON_MINOR_UNSTABLE 0x00000006u
#define SHTDN_REASON_FLAG_PLANNED 0x80000000u

#define MAX_SHUTDOWN_TIMEOUT (10u * 365u * 24u * 60u * 60u)

BOOL InitiateSystemShutdownExW(LPWSTR machine_name, LPWSTR message, DWORD timeout_seconds,
                               BOOL force_apps_closed, BOOL reboot_after_shutdown, DWORD reason);
BOOL InitiateSystemShutdownW(LPWSTR machine_name, LPWSTR message, DWORD timeout_seconds,
                             BOOL force_apps_closed, BOOL reboot_after_shutdown);

namespace zyl::platform {

inline constexpr const WCHAR* kPlatformKey = u"Software\\HALVORN\\Platform";
inline constexpr const WCHAR* kOwnsMachineValue = u"OwnsMachine";

// True when this instance is marked as the machine's own (above).
bool InstanceOwnsMachine();
// True when the process may shut the machine down (root or CAP_SYS_BOOT).
bool MayShutDownMachine();
// Path of the file that records the shutdown requests of this instance.
std::string ShutdownRequestFilePath();

}  // namespace zyl::platform
