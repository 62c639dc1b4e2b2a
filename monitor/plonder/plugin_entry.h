// The ping library as the type server of the discovery object type
// "ZylMonitor": its registration (DllInstall), the command entry that the
// agent calls (talkByBSTR, one command "GetApplicationStatus") and the same
// command sent to another computer's agent (queryRemoteAppStatus), by which
// any computer asks another one's monitor for a supervised application.
//
// The type is registered with StayResident "NO": the agent serves only types
// that carry the element, and loads a type server that is not resident for
// each command.
//
// Threads: any; the application map is read under its named mutex.
#pragma once

#include <string>

#include "monitor/plonder/plonder_exports.h"

// Install: registers the type through the discovery library; uninstall
// removes it. The discovery library's failure when it is missing.
PLONDER_EXPORT HRESULT DllInstall(BOOL install, const WCHAR* command_line);

// The agent's command entry. For "<GetApplicationStatus><Application>name
// </Application></GetApplicationStatus>": the application's status as the
// result (a status such as 0x87000001 is a failure code, with the answer
// still given) and the answer "<ApplicationStatus><Application>name
// </Application><Status>n</Status></ApplicationStatus>" (the name escaped).
// E_INVALIDARG for a null or malformed command, E_POINTER without an answer
// pointer, E_NOTIMPL for another root element (names are case-sensitive),
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an application that the monitor
// does not supervise; no answer in those cases.
PLONDER_EXPORT HRESULT talkByBSTR(BSTR command, BSTR* answer);

namespace plonder {

// The status of `name` (exact name) in the monitor's application map: S_OK,
// or HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
HRESULT LocalApplicationStatus(const std::u16string& name, DWORD* status);

// Sends the status command for `application` to the "ZylMonitor" type server
// of `host` and waits up to `timeout_ms`: the channel's result, and the
// remote talkByBSTR result (the status) in `*status`.
HRESULT queryRemoteAppStatus(const WCHAR* host, const WCHAR* application, DWORD* status,
                             DWORD timeout_ms);

}  // namespace plonder
