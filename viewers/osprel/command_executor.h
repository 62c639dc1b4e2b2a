// Carries out the viewer's commands (console_command.h) for the console and
// the window alike: sends diagnosis commands, repeats the announcement,
// writes the settings that the diagnosis library reads from the registry.
// Results are reported as lines ("ACK <pid> <command>", "NOACK ...",
// "OK ...", "ERROR ...") through `say`. Called by one thread at a time (the
// viewer's command thread).
#pragma once

#include <functional>
#include <string>

#include "platform/base/types.h"
#include "viewers/osprel/console_command.h"
#include "viewers/osprel/diagnosis_viewer.h"

namespace zyl::osprel {

struct ExecutorTimes {
  DWORD ack_ms = 400;    // wait for a mailbox acknowledgement
  DWORD pulse_ms = 400;  // length of each announcement pulse
};

// Everything but kQuit, which the caller handles.
void ExecuteCommand(CDiagnosisViewer* viewer, const ConsoleCommand& command, const ExecutorTimes& times,
                    const std::function<void(const std::string&)>& say);

}  // namespace zyl::osprel
