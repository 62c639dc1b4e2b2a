// The report of a service's state to the system's service manager (systemd):
// a service that a unit of Type=notify runs tells it that it serves
// ("READY=1") and that it stops ("STOPPING=1"), so that the unit is active
// exactly while the service reports SERVICE_RUNNING to this instance.
//
// The protocol: one datagram of "KEY=VALUE" lines to the AF_UNIX socket
// named by the environment variable NOTIFY_SOCKET (a path, or an abstract
// name written with a leading '@'). Without that variable, or with a kind
// of address other than these, nothing is sent. SetServiceStatus reports
// every state change through NotifyServiceManager; any thread may call it.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace zyl::platform {

// The message for a service state: "READY=1" for SERVICE_RUNNING,
// "STOPPING=1" for SERVICE_STOP_PENDING, empty for the other states.
std::string ServiceManagerMessage(DWORD state);

// Sends the message of `state` to the service manager when one listens and
// the state has one. False only when a send was tried and failed (the
// service runs on regardless: the manager then sees no readiness).
bool NotifyServiceManager(DWORD state);

// Whether the system manager is stopping the system (a shutdown or reboot
// is under way): "systemctl is-system-running" answers "stopping". The
// program asked is the environment's ZYL_SYSTEM_STATE_COMMAND when set.
// Bounded: a program that does not answer within 2 s counts as "no"; so
// does a system without that program.
bool SystemManagerStopping();

}  // namespace zyl::platform
