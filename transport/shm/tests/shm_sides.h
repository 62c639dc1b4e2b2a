// Test sides of the shared-memory provider: child processes that load the
// provider by name and drive one side through its PAL_ functions, reporting
// every callback as a line on stdout and taking commands on stdin.
//
// Listener child ("shm_listener"): says "listening" after PAL_Listen; prints
// "connected <id>", "disconnected <id>" and "data <id> <length> ok|bad" and
// echoes each message back; commands "stop", "info <id> <code>", "quit",
// "hold" (the data callback says "waiting <length>" and waits until
// "release"), "release", "hold-connect" (the next connect callback waits
// until "release"), "stop-on-data" (the next data callback stops the
// listener from inside, saying "stopped-in-callback <hr>"), "pace <us>"
// (every data callback takes at least that long; says "paced").
// Client child ("shm_client"): commands "connect", "send <length>",
// "burst <threads> <count> <length>" (sends from several threads at once),
// "unload" (frees the library while connected),
// "disconnect", "info <code>", "hold" and "release" (as the listener's),
// "drop-on-data" (the next data callback disconnects from inside, saying
// "dropped <hr>"), "hold-rundown" (the next rundown callback waits until
// "release"), "connect-in-background" (a connect on a thread of its own,
// so that the next commands are taken while it waits), "quit"; prints "connect <hr> <handle>",
// "sent <hr>", "rundown <handle>", "data <length> ok|bad".
//
// Message bytes follow Pattern(length) so either side can check them.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/pal_provider.h"

namespace gorlin_test {

std::vector<BYTE> Pattern(size_t length);
bool MatchesPattern(const void* data, size_t length);

struct Pal {
  PFN_PAL_Listen Listen = nullptr;
  PFN_PAL_StopListen StopListen = nullptr;
  PFN_PAL_ServerSend ServerSend = nullptr;
  PFN_PAL_ServerGetConnectionInfo ServerGetConnectionInfo = nullptr;
  PFN_PAL_Connect Connect = nullptr;
  PFN_PAL_Disconnect Disconnect = nullptr;
  PFN_PAL_Send Send = nullptr;
  PFN_PAL_GetConnectionInfo GetConnectionInfo = nullptr;
  PFN_PAL_NormalizeName NormalizeName = nullptr;
  bool has_stop = false;  // the provider must not export PAL_Stop
  bool loaded = false;
  HMODULE module = nullptr;
};

// Loads the provider once per process.
const Pal& LoadPal();

// Sets one of the provider's wait settings (ms) in the instance's registry,
// or removes it (0), for every process of the instance that reads it later.
bool SetWaitSetting(const WCHAR* value_name, DWORD ms);

// The bound of the tests' waits for a child's line.
inline constexpr std::chrono::seconds kWait{20};

// Reads lines until one starts with `prefix`; returns it, or nothing on
// time-out. Lines passed over are kept in *skipped when given.
std::optional<std::string> LineStarting(zyl::test::ChildProcess& child,
                                        const std::string& prefix,
                                        std::chrono::milliseconds timeout,
                                        std::vector<std::string>* skipped = nullptr);

// Message sizes for a stream of mixed messages: for i = 0 .. rounds - 1,
// each of `bases` plus i.
std::vector<size_t> MixedSizes(int rounds, std::initializer_list<size_t> bases);

// "0x%08X" of a result code.
std::string Hex(HRESULT hr);
// Text of a VARIANT for the lines: "bstr:<text>", "i4:<n>" or "vt:<n>".
std::string VariantText(const VARIANT& value);

// Tests of a private instance that start the listener and client children.
class ShmChildrenTest : public zyl::test::InstanceTest {
 protected:
  // A listener child that listens (the test fails otherwise).
  static zyl::test::ChildProcess StartListener();
  // A client child that is ready for commands (the test fails otherwise).
  static zyl::test::ChildProcess StartClient();
  // Tells the client child to connect and expects the handle `handle`.
  static void Connect(zyl::test::ChildProcess& client, const std::string& handle);
  // The first connection of fresh children: handle 1 on both sides.
  static void ConnectFirst(zyl::test::ChildProcess& listener, zyl::test::ChildProcess& client);
  // Expects one line "<lead><size> ok" per size, in order (lead "data 1 "
  // for the listener's connection 1, "data " for the client).
  static void ExpectData(zyl::test::ChildProcess& side, const std::string& lead,
                         const std::vector<size_t>& sizes);
  // Tells the client child to quit and expects no rundown before its "bye".
  static void QuitWithoutRundown(zyl::test::ChildProcess& client);
  // Makes the side's data callbacks wait until "release".
  static void Hold(zyl::test::ChildProcess& side);
  // Makes each data callback of the listener take at least `us`.
  static void Pace(zyl::test::ChildProcess& listener, int us);
};

}  // namespace gorlin_test
