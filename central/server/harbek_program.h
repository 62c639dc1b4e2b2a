// The central-communication server program: its frame constants (service
// "Harbek", AppID, type library, classes, diagnosis module, crash reports
// "dump_<date>_<time>_PID=<pid>.dmp" in "Diagnosis" beside the program, the
// instance mutex) and its own steps: the event-log source, the "Service
// started" entry and the start condition, the status page of the diagnosis
// viewer. HarbekMain is the program's main.
//
// The singleton's parts (server stubs, protocol listeners) are the built-in
// ones unless CQvEPhysRPCServer::SetPartFactories names others; that call
// belongs at the start of HarbekMain, before any class object is
// registered.
//
// The class object of QvEPhysRPCServer is registered for local activation
// only (CLSCTX_LOCAL_SERVER): activation from another computer is refused.
//
// Threads: HarbekMain from the main thread; the info callback on the
// diagnosis library's thread.
#pragma once

#include "platform/base/guid.h"
#include "platform/base/types.h"

inline constexpr GUID kHarbekAppId{0x404429FF, 0x9BA4, 0x495F, {0xB6, 0xA0, 0x63, 0x1E, 0xD7, 0x43, 0x56, 0x42}};
inline constexpr const WCHAR* kHarbekServicesKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\Services\\QVE";
inline constexpr const WCHAR* kHarbekSharedToolsKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\Shared Tools";
inline constexpr const WCHAR* kHarbekInstanceMutexService = u"Global\\ZYL_HARBEK_PROCESS_EXIT_MUTEX";
inline constexpr const WCHAR* kHarbekInstanceMutexLocal = u"Local\\ZYL_HARBEK_PROCESS_EXIT_MUTEX";

// True when the process may serve: the services key QVE holds at least one
// value and `SetupRunning` is not the DWORD 1.
bool HarbekStartCondition();

// The diagnosis viewer's information page.
int HarbekInfoCallback(const WCHAR* request);

int HarbekMain(int argc, char** argv);
