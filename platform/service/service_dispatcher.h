// The service frame of a service program: the control dispatcher, the
// registration of the control handler and the status reports.
//
// A program becomes a service when StartServiceCtrlDispatcher connects it.
// That happens when the process was started by StartService of this
// instance (the starter marks the process it started, not its children), or
// when the program asked to run as a service in the foreground
// (SetForegroundService, the "Service" switch of RunServiceProgram). Any
// other call fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, so a
// program started by hand can fall back to its console mode.
//
// Threads: the thread calling StartServiceCtrlDispatcher becomes the
// dispatcher thread. It starts the table's ServiceMain on a new thread and
// delivers every control to the handler on itself, one at a time, as Windows
// does. SIGINT becomes SERVICE_CONTROL_STOP, and so does SIGTERM, except
// while the system manager stops the system (SystemManagerStopping): then a
// service that accepts it gets SERVICE_CONTROL_PRESHUTDOWN (else
// SERVICE_CONTROL_SHUTDOWN when accepted), so that it can tell a shutdown
// from a stop; other controls
// arrive from ControlService as a queued real-time signal (SIGRTMIN+2)
// carrying the code; signals that did not come from sigqueue, and codes that
// are not controls, are dropped. The signal handlers only write the code to
// a pipe. A service whose instance root is removed (or replaced by another
// directory) gets SERVICE_CONTROL_STOP within a quarter of a second, once:
// its instance and every client of it are gone. StartServiceCtrlDispatcher
// returns once SERVICE_STOPPED has been reported and ServiceMain has
// returned (or when ServiceMain returned without ever registering a
// handler); the previous signal dispositions are then restored.
//
// SetServiceStatus stores the status in the instance's status records
// (service_status_store.h), where QueryServiceStatus of any process reads it,
// and tells the system's service manager when the service starts serving
// and when it stops (service_manager_notify.h).
//
// Deliberate differences from Windows:
//  - One service per process: the service to run is the table entry whose
//    name matches the service started, else the first entry. Share-process
//    services with several entries run only that one.
//  - After SERVICE_STOPPED is reported the dispatcher waits for ServiceMain
//    to return (at most 30 s, then it leaves it behind) so that the process
//    does not tear down its statics under a running ServiceMain.
//  - Controls that arrive before a handler is registered are kept and
//    delivered once it is.
#pragma once

#include <string>
#include <vector>

#include "platform/service/service_types.h"

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* service_table);
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* service_table);

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR service_name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR service_name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context);

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status_handle, LPSERVICE_STATUS status);

namespace zyl::platform {

// Lets the next StartServiceCtrlDispatcher of this process connect as the
// service `name` running in the foreground. Call from the main thread before
// the dispatcher.
void SetForegroundService(const std::u16string& name);

// Environment that StartService gives the process it starts.
inline constexpr char kServiceNameEnv[] = "ZYL_SERVICE_NAME";
inline constexpr char kServicePidEnv[] = "ZYL_SERVICE_PID";
inline constexpr char kServiceArgsEnv[] = "ZYL_SERVICE_ARGS";

// The status this process last reported with SetServiceStatus (zeros when
// none).
SERVICE_STATUS LastReportedServiceStatus();

// The signal that carries controls other than stop (SIGRTMIN + 2).
int ServiceControlSignal();

// Encoding of the ServiceMain arguments in kServiceArgsEnv: each argument's
// UTF-8 bytes in hex, separated by ','. Decode fails on malformed input.
std::string EncodeServiceArgs(const std::u16string* args, size_t count);
bool DecodeServiceArgs(const char* text, std::vector<std::u16string>* args);

}  // namespace zyl::platform
