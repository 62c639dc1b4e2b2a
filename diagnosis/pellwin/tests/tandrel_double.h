// Test doubles of the redundancy control and the distribution
// configuration, in one in-process server library (PellwinTestDoubles).
// Never shipped.
//
// Classes (registered by DllRegisterServer into the test instance's
// registry, InprocServer32 = this library, threading model "Both"):
//  - RedundancyConnect: records each Connect (name, options, cookie) and
//    Disconnect; keeps each sink in the Global Interface Table and calls
//    its HealthCheck / StateNotification from the double's own worker
//    thread when a test asks; a failed sink call ends the registration, as
//    the real control does. Connects can be refused and Disconnect can be
//    made to hang until released ("stops answering").
//  - TandrelContainer: records ITandrelAdmin::SetState requests.
//  - DistribConfig: IDistConfAdmin::GetRedundantHosts answers the host pairs
//    set by the test, or a malformed answer.
//
// The test executable links this library, so the control functions below
// act on the same instance that COM loads. The local-server double
// (tandrel_double_server) links it too and offers the two redundancy-control
// classes from its own process, driven through tandrel_double_control.idl.
// Every wait is bounded.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/types.h"

namespace zyl::com {
struct ClassEntry;
}

namespace pellwin_test {

struct Registration {
  LONG cookie = 0;
  std::u16string name;
  VARTYPE options_type = 0;  // VT_EMPTY or VT_I4
  LONG options_value = 0;
  bool active = true;  // false after Disconnect or a failed sink call
};

enum class HostsAnswer { kTable, kNotAnArray, kOneColumn, kFailure };

// Back to a fresh double: no registrations, nothing refused or blocked.
// Releases every sink still held.
void ResetDoubles();
// Ends the worker thread (after ResetDoubles); the next call starts it again.
void ShutdownDoubles();

// RedundancyConnect.
void RefuseConnects(int count, HRESULT result);
void SetDisconnectHangs(bool hang);
// Lets hanging Disconnect calls return.
void ReleaseHangingDisconnects();
std::vector<Registration> Registrations();
// The first active registration, once there is one.
bool WaitForActiveRegistration(Registration* out, std::chrono::milliseconds timeout);
int DisconnectCalls();
int HangingDisconnects();
// Waits (condition variable, bounded) until the double has seen `count`
// Connect calls / Disconnect calls / hanging Disconnects.
bool WaitForConnectCalls(int count, std::chrono::milliseconds timeout);
bool WaitForDisconnectCalls(int count, std::chrono::milliseconds timeout);
bool WaitForHangingDisconnects(int count, std::chrono::milliseconds timeout);
int ConnectCalls();

// Calls the sink of `cookie` from the worker thread and waits at most
// `timeout` for its answer. E_INVALIDARG for an unknown or ended cookie,
// RPC_E_TIMEOUT when the call did not come back in time. `text` gets a BSTR
// the sink left in the VARIANT (empty when none).
HRESULT RunHealthCheck(LONG cookie, std::u16string* text, std::chrono::milliseconds timeout);
HRESULT NotifyState(LONG cookie, int state, std::chrono::milliseconds timeout);
// As RunHealthCheck, late-bound: IDispatch::GetIDsOfNames("HealthCheck") and
// Invoke with the VARIANT by reference, as a scripting client would call.
HRESULT RunHealthCheckByName(LONG cookie, std::u16string* text, std::chrono::milliseconds timeout);

// Sink calls the worker thread has begun (answered or not).
bool WaitForSinkCallsBegun(int count, std::chrono::milliseconds timeout);

// TandrelContainer.
std::vector<LONG> AdminStateRequests();
bool WaitForAdminRequests(size_t count, std::chrono::milliseconds timeout);

// DistribConfig.
void SetRedundantHosts(std::vector<std::pair<std::u16string, std::u16string>> pairs);
void SetHostsAnswer(HostsAnswer answer);
int RedundantHostQueries();
bool WaitForRedundantHostQueries(int count, std::chrono::milliseconds timeout);

// The classes RedundancyConnect and TandrelContainer, for a server program
// that offers them.
std::span<const zyl::com::ClassEntry> RedundancyControlClasses();

}  // namespace pellwin_test
