// The product's project manager (a local COM server of the product, outside
// this system): whether it runs (its running event), its start, one command
// call, the current project's state, and activating and deactivating a
// project by its DSN. Its interfaces are those of ostlin.idl
// (IQvProjectOrganization, IQvProjectCommands, IQvProjectStorage).
//
// Each operation creates and releases its own objects; nothing is cached.
// Threads: any thread in a COM apartment. Creation may block while the
// project manager starts (StartProjectManager waits up to 3000 ms).
#pragma once

#include <string>
#include <string_view>

#include "ostlin.h"
#include "platform/base/types.h"

namespace quarrin {

inline constexpr const WCHAR* kProjectManagerRunningEvent =
    u"Global\\Ostlin_Event_Projectmanager_Running";
inline constexpr const WCHAR* kProjectManagerNotRunning =
    u"<Result>ProjectManager not Running</Result>";
inline constexpr DWORD kProjectManagerStartWait = 3000;

// Whether the running event exists and is signalled at this moment.
bool IsProjectManagerRunning();
// S_OK once the project manager runs, polled every 50 ms for `ms`; E_FAIL
// when it does not within that time.
HRESULT WaitForProjectManager(DWORD ms);
// True when the project manager runs, already or after its class was
// created and it signalled its event within 3000 ms.
bool StartProjectManager();
// The command interface; on a failed creation the project manager is
// started and the creation tried once more. E_POINTER for a null out.
HRESULT ConnectProjectManager(IQvProjectCommands** commands);
// `command` handed to the project manager; *reply its reply (a new BSTR).
// When it cannot be reached *reply is kProjectManagerNotRunning and the
// creation's failure is returned. E_POINTER for a null reply.
HRESULT ProjectManagerCommand(const WCHAR* command, BSTR* reply);

// Whether the project manager has a current project in the states 1, 2 or
// 3; any failure counts as no open project.
bool IsProjectOpen();
// Asks the project manager to close its current project when one is open
// ("<CloseCurrentProject>" with `caller` and this process's id); S_OK when
// none is open; E_OUTOFMEMORY when the request exceeds 1023 characters.
HRESULT CloseCurrentProject(const WCHAR* caller);

// Activate when `action` is "Activate" (any case), else Deactivate; the
// project manager's result, or the failure to create it.
HRESULT SetProjectActive(const WCHAR* dsn, const WCHAR* action);

}  // namespace quarrin
