/*
 * Runs the provider's listener and client as child processes driven by text, one command per line
 * in and one line out for each result or event. The command loops call the library through the
 * table that LoadPal fills, while its events arrive in ServerEvents and ClientEvents on other
 * threads. The loops steer those callbacks through flags: the hold state blocks them until
 * "release", and the one-shot flags are taken by the first matching event. The listener checks a
 * message against Pattern and echoes it, so one send shows up as a "data" line on both sides. The
 * test fixture's helpers start the children and compare these lines.
 */
#include "transport/shm/tests/shm_sides.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "transport/shm/sh_mem_base.h"

namespace gorlin_test {

namespace {

// The constructor runs during static initialisation, so the variable is set before LoadPal first
// asks for the library. The 1 replaces an inherited value.
struct Environment {
  Environment() { setenv("ZYL_LIB_DIR", GORLIN_TEST_LIB_DIR, 1); }
} g_environment;

// Keeps lines whole when callbacks and the command loop speak at once. WaitWhileHeld takes it
// while holding g_hold_lock, so code under this lock must not take that one.
std::mutex g_say_lock;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_say_lock);
  zyl::test::ChildSay(line);
}

// Fn is deduced from the table's member, so the cast follows the type declared there. A name the
// module lacks leaves null, which LoadPal tests for.
template <typename Fn>
void Bind(HMODULE module, const char* name, Fn* target) {
  *target = reinterpret_cast<Fn>(GetProcAddress(module, name));
}

// Given to the library with Listen and Connect. It uses malloc as Copy and the echo do, so Release
// can free a buffer from any of them.
void* Allocate(DWORD size) { return size == 0 ? nullptr : malloc(size); }
void Release(void* buffer) { free(buffer); }

// A send needs its own heap buffer because the vector from Pattern dies at the end of the calling
// statement, while the library may still have the message queued. The callers here leave the
// buffer alone after the send.
BYTE* Copy(const std::vector<BYTE>& bytes) {
  auto* buffer = static_cast<BYTE*>(malloc(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  return buffer;
}

ULONG64 g_listen_handle = 0;

// "hold" makes the listener's data callback wait (bounded) until "release":
// a reader that takes nothing while the writer goes on.
std::mutex g_hold_lock;
std::condition_variable g_hold_changed;
bool g_held = false;
constexpr std::chrono::seconds kHoldBound{60};

// Says "waiting <length>" when it has to wait.
void WaitWhileHeld(DWORD length) {
  std::unique_lock<std::mutex> guard(g_hold_lock);
  // Said under the lock, so "waiting" comes out before SetHeld can let this callback go and the
  // loop can say "released".
  if (g_held) Say("waiting " + std::to_string(length));
  // Returns at once if nothing is held. After the bound the callback goes on, but g_held stays
  // true and the next callback waits again.
  g_hold_changed.wait_for(guard, kHoldBound, [] { return !g_held; });
}

void SetHeld(bool held) {
  {
    // Changing the flag under the lock keeps a callback from missing the wake-up between testing
    // the flag and going to sleep. Several callbacks may be waiting, hence notify_all.
    std::lock_guard<std::mutex> guard(g_hold_lock);
    g_held = held;
  }
  g_hold_changed.notify_all();
}

// "pace <us>": every data callback of the listener takes at least that
// long, a reader that keeps taking messages but more slowly than they come.
std::atomic<int> g_pace_us{0};

// "stop-on-data": the listener's next data callback stops the listener from
// inside the callback.
std::atomic<bool> g_stop_on_data{false};
// "stop-on-disconnect": likewise from the next disconnect callback.
std::atomic<bool> g_stop_on_disconnect{false};
// "hold-connect": the listener's next connect callback waits, as "hold"
// makes a data callback wait, until "release".
std::atomic<bool> g_hold_connect{false};

HRESULT ServerEvents(ULONG64 handle, DWORD id, DWORD event, void* data, DWORD length, ULONG64) {
  switch (event & 0xFFFF) {
    case PAL_SERVER_CONNECTED:
      Say("connected " + std::to_string(id));
      // The exchange makes the command good for one connect only. The wait reports itself as
      // "waiting 0".
      if (g_hold_connect.exchange(false)) WaitWhileHeld(0);
      break;
    case PAL_SERVER_DISCONNECTED:
      Say("disconnected " + std::to_string(id));
      if (g_stop_on_disconnect.exchange(false))
        Say("stopped-in-callback " + Hex(LoadPal().StopListen(handle)));
      break;
    case PAL_SERVER_DATA: {
      // The message that triggers the stop is neither checked, reported nor echoed, so a test must
      // not expect a "data" line for it. The flag is cleared before StopListen runs, so an event
      // raised during the stop does not stop again.
      if (g_stop_on_data.exchange(false)) {
        Say("stopped-in-callback " + Hex(LoadPal().StopListen(handle)));
        break;
      }
      WaitWhileHeld(length);
      if (const int pace = g_pace_us.load())
        std::this_thread::sleep_for(std::chrono::microseconds(pace));
      const bool ok = MatchesPattern(data, length);
      // Written before the echo is sent. A "bad" message is echoed too, so the client reports it
      // as well.
      Say("data " + std::to_string(id) + " " + std::to_string(length) + (ok ? " ok" : " bad"));
      auto* echo = static_cast<BYTE*>(malloc(length));
      std::memcpy(echo, data, length);
      const HRESULT hr = LoadPal().ServerSend(handle, id, echo, length);
      if (FAILED(hr)) Say("echo-failed " + Hex(hr));
      break;
    }
    default:
      // Prints the whole event value, although the switch looks at its low 16 bits only.
      Say("event " + std::to_string(event));
  }
  return S_OK;
}

// "drop-on-data": the client's next data callback disconnects its own
// connection from inside the callback.
std::atomic<bool> g_drop_on_data{false};
// "hold-rundown": the client's next rundown callback waits, as "hold" makes
// a data callback wait, until "release".
std::atomic<bool> g_hold_rundown{false};

HRESULT ClientEvents(ULONG64 handle, DWORD event, void* data, DWORD length, ULONG64) {
  switch (event & 0xFFFF) {
    case PAL_RUNDOWN:
      Say("rundown " + std::to_string(handle));
      if (g_hold_rundown.exchange(false)) WaitWhileHeld(0);
      break;
    case PAL_DATA:
      WaitWhileHeld(length);
      // Comes before the disconnect below, so "dropped" follows the "data" line of the message
      // that caused it.
      Say("data " + std::to_string(length) + (MatchesPattern(data, length) ? " ok" : " bad"));
      if (g_drop_on_data.exchange(false))
        Say("dropped " + Hex(LoadPal().Disconnect(handle)));
      break;
    default:
      Say("event " + std::to_string(event));
  }
  return S_OK;
}

// Runs of spaces give no empty words: in "send  10" the second space is found at its own start, 5,
// and skipped, leaving "send" and "10". A blank line gives an empty list, which the command loops
// check before they read words[0].
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

constexpr std::chrono::minutes kCommandWait{5};

}  // namespace

// Both processes can compute the bytes from the length alone. For length 3 they are 21, 152 and 27
// (283 cut to a byte). The product with 131 repeats every 256 bytes; the i >> 16 term makes blocks
// 64 KiB apart differ, so swapped parts show.
std::vector<BYTE> Pattern(size_t length) {
  std::vector<BYTE> bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<BYTE>(i * 131 + length * 7 + (i >> 16));
  return bytes;
}

bool MatchesPattern(const void* data, size_t length) {
  if (data == nullptr) return false;
  const std::vector<BYTE> expected = Pattern(length);
  return std::memcmp(data, expected.data(), length) == 0;
}

const Pal& LoadPal() {
  static Pal pal;
  static std::once_flag once;
  // Runs once per process, and a failed load is not tried again. Callers must test `loaded` before
  // using an entry.
  std::call_once(once, [] {
    HMODULE module = LoadLibraryW(u"Gorlin_x64.dll");
    if (module == nullptr) return;
    pal.module = module;
    Bind(module, "PAL_Listen", &pal.Listen);
    Bind(module, "PAL_StopListen", &pal.StopListen);
    Bind(module, "PAL_ServerSend", &pal.ServerSend);
    Bind(module, "PAL_ServerGetConnectionInfo", &pal.ServerGetConnectionInfo);
    Bind(module, "PAL_Connect", &pal.Connect);
    Bind(module, "PAL_Disconnect", &pal.Disconnect);
    Bind(module, "PAL_Send", &pal.Send);
    Bind(module, "PAL_GetConnectionInfo", &pal.GetConnectionInfo);
    Bind(module, "PAL_NormalizeName", &pal.NormalizeName);
    // Recorded only; `loaded` does not depend on it.
    pal.has_stop = GetProcAddress(module, "PAL_Stop") != nullptr;
    pal.loaded = pal.Listen && pal.StopListen && pal.ServerSend && pal.ServerGetConnectionInfo &&
                 pal.Connect && pal.Disconnect && pal.Send && pal.GetConnectionInfo &&
                 pal.NormalizeName;
  });
  return pal;
}

std::optional<std::string> LineStarting(zyl::test::ChildProcess& child,
                                        const std::string& prefix,
                                        std::chrono::milliseconds timeout,
                                        std::vector<std::string>* skipped) {
  // One deadline covers all the lines read, so a stream of other lines cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child.ReadLine(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
    // Lines passed over are used up: without `skipped` they are lost to later calls. Waiting for
    // "data " first, for instance, drops a "sent " line that came earlier.
    if (skipped != nullptr) skipped->push_back(*line);
  }
}

bool SetWaitSetting(const WCHAR* value_name, DWORD ms) {
  const WCHAR* const key = gorlin::kSettingsKey;
  // Zero removes the value, so this function cannot store a zero.
  if (ms == 0) return RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, value_name) == ERROR_SUCCESS;
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, value_name, REG_DWORD, &ms, sizeof ms) ==
         ERROR_SUCCESS;
}

zyl::test::ChildProcess ShmChildrenTest::StartListener() {
  zyl::test::ChildProcess listener = zyl::test::ChildProcess::Start("shm_listener");
  // EXPECT rather than ASSERT, which needs a function returning void. The test goes on after a
  // failure here unless it checks HasFailure.
  EXPECT_TRUE(listener.WaitForLine("listening", kWait));
  return listener;
}

zyl::test::ChildProcess ShmChildrenTest::StartClient() {
  zyl::test::ChildProcess client = zyl::test::ChildProcess::Start("shm_client");
  EXPECT_TRUE(client.WaitForLine("ready", kWait));
  return client;
}

void ShmChildrenTest::Connect(zyl::test::ChildProcess& client, const std::string& handle) {
  client.WriteLine("connect");
  // The handshake itself waits up to 30 s.
  EXPECT_EQ(LineStarting(client, "connect ", std::chrono::seconds(60)),
            "connect 0x00000000 " + handle);
}

// Needs a listener that has served nobody yet. The two numbers are separate: a second client
// process still gets handle 1, while the listener calls it 2.
void ShmChildrenTest::ConnectFirst(zyl::test::ChildProcess& listener,
                                   zyl::test::ChildProcess& client) {
  Connect(client, "1");
  EXPECT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
}

void ShmChildrenTest::ExpectData(zyl::test::ChildProcess& side, const std::string& lead,
                                 const std::vector<size_t>& sizes) {
  for (size_t size : sizes) {
    const std::string expected = lead + std::to_string(size) + " ok";
    // Looks for any "data " line, not the expected one, so a message out of order fails instead of
    // being skipped. The return below avoids a chain of failures after the first mismatch.
    const auto line = LineStarting(side, "data ", kWait);
    EXPECT_EQ(line, expected);
    if (line != expected) return;
  }
}

void ShmChildrenTest::QuitWithoutRundown(zyl::test::ChildProcess& client) {
  client.WriteLine("quit");
  std::vector<std::string> rest;
  EXPECT_TRUE(LineStarting(client, "bye", kWait, &rest).has_value());
  // Sees only lines not yet read; a rundown skipped by an earlier LineStarting goes unnoticed
  // here.
  for (const auto& line : rest) EXPECT_NE(line.rfind("rundown", 0), 0u) << line;
}

void ShmChildrenTest::Hold(zyl::test::ChildProcess& side) {
  side.WriteLine("hold");
  // The child answers after setting the flag, so messages sent once this returns meet a held
  // callback.
  EXPECT_EQ(LineStarting(side, "holding", kWait), "holding");
}

void ShmChildrenTest::Pace(zyl::test::ChildProcess& listener, int us) {
  listener.WriteLine("pace " + std::to_string(us));
  EXPECT_EQ(LineStarting(listener, "paced", kWait), "paced");
}

// MixedSizes(2, {100, 10}) gives 100, 10, 101, 11. Sizes stay distinct while the bases lie further
// apart than the rounds, so a size in a report names one message.
std::vector<size_t> MixedSizes(int rounds, std::initializer_list<size_t> bases) {
  std::vector<size_t> sizes;
  for (int i = 0; i < rounds; ++i)
    for (size_t base : bases) sizes.push_back(base + static_cast<size_t>(i));
  return sizes;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string VariantText(const VARIANT& value) {
  // The length comes from the BSTR itself, so a zero character inside does not cut the text.
  if (value.vt == VT_BSTR)
    return "bstr:" + zyl::platform::Utf16ToUtf8Lossy(
                         std::u16string(value.bstrVal, SysStringLen(value.bstrVal)));
  if (value.vt == VT_I4) return "i4:" + std::to_string(value.lVal);
  return "vt:" + std::to_string(value.vt);
}

}  // namespace gorlin_test

using gorlin_test::Hex;
using gorlin_test::LoadPal;
using gorlin_test::Say;

ZYL_CHILD(shm_listener) {
  const auto& pal = LoadPal();
  if (!pal.loaded) {
    Say("load-failed");
    return 2;
  }
  const HRESULT hr = pal.Listen(nullptr, &gorlin_test::ServerEvents, &gorlin_test::Allocate,
                                &gorlin_test::Release, 0, &gorlin_test::g_listen_handle);
  // A failed listen does not end the child; "listen" can try again.
  Say(SUCCEEDED(hr) ? "listening" : "listen-failed " + Hex(hr));
  while (auto line = zyl::test::ChildHear(gorlin_test::kCommandWait)) {
    const auto words = gorlin_test::Words(*line);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    if (words[0] == "listen") {
      const HRESULT again = pal.Listen(nullptr, &gorlin_test::ServerEvents, &gorlin_test::Allocate,
                                       &gorlin_test::Release, 0, &gorlin_test::g_listen_handle);
      Say(SUCCEEDED(again) ? "listening" : "listen-failed " + Hex(again));
    } else if (words[0] == "send" && words.size() == 3) {
      const DWORD length = std::stoul(words[2]);
      BYTE* buffer = gorlin_test::Copy(gorlin_test::Pattern(length));
      Say("sent " +
          Hex(pal.ServerSend(gorlin_test::g_listen_handle, std::stoul(words[1]), buffer, length)));
    } else if (words[0] == "stop") {
      Say("stopped " + Hex(pal.StopListen(gorlin_test::g_listen_handle)));
    } else if (words[0] == "stop-on-data" || words[0] == "stop-on-disconnect") {
      (words[0] == "stop-on-data" ? gorlin_test::g_stop_on_data : gorlin_test::g_stop_on_disconnect)
          .store(true);
      Say("armed");
    } else if (words[0] == "hold" || words[0] == "release") {
      gorlin_test::SetHeld(words[0] == "hold");
      Say(words[0] == "hold" ? "holding" : "released");
    } else if (words[0] == "hold-connect") {
      // The shared hold state also stops data callbacks until "release". "holding" is said after
      // both steps, so a test should wait for it before it connects a client.
      gorlin_test::g_hold_connect.store(true);
      gorlin_test::SetHeld(true);
      Say("holding");
    } else if (words[0] == "pace" && words.size() == 2) {
      gorlin_test::g_pace_us.store(std::stoi(words[1]));
      Say("paced");
    } else if (words[0] == "info" && words.size() == 3) {
      VARIANT value;
      VariantInit(&value);
      const HRESULT info = pal.ServerGetConnectionInfo(
          gorlin_test::g_listen_handle, std::stoul(words[1]), std::stoul(words[2]), &value);
      Say("info " + Hex(info) + " " + gorlin_test::VariantText(value));
      VariantClear(&value);
    }
  }
  // Lets a waiting callback go, so that it does not sit out its bound while the child ends.
  gorlin_test::SetHeld(false);
  Say("bye");
  return 0;
}

ZYL_CHILD(shm_client) {
  const auto& pal = LoadPal();
  if (!pal.loaded) {
    Say("load-failed");
    return 2;
  }
  // Atomic because a background connect may store it while the command loop reads it.
  std::atomic<ULONG64> handle{0};
  auto connect = [&] {
    ULONG64 made = 0;
    const HRESULT hr = pal.Connect(u"somewhere", nullptr, &gorlin_test::ClientEvents,
                                   &gorlin_test::Allocate, &gorlin_test::Release, 0, &made);
    // A failed connect keeps the earlier handle, and later commands still go to that connection.
    if (SUCCEEDED(hr)) handle = made;
    Say("connect " + Hex(hr) + " " + std::to_string(made));
  };
  // A connect of "connect-in-background": the commands after it (such as
  // "release") are taken while it waits.
  std::thread background;
  Say("ready");
  while (auto line = zyl::test::ChildHear(gorlin_test::kCommandWait)) {
    const auto words = gorlin_test::Words(*line);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    if (words[0] == "connect") {
      connect();
    } else if (words[0] == "connect-in-background") {
      // Assigning to a thread that is still joinable would end the process. The join blocks the
      // loop, so a "release" sent after a second background connect is not read until the first
      // has finished.
      if (background.joinable()) background.join();
      background = std::thread(connect);
    } else if (words[0] == "hold-rundown") {
      gorlin_test::g_hold_rundown.store(true);
      gorlin_test::SetHeld(true);
      Say("holding");
    } else if (words[0] == "send" && words.size() == 2) {
      BYTE* buffer = gorlin_test::Copy(gorlin_test::Pattern(std::stoul(words[1])));
      Say("sent " + Hex(pal.Send(handle, buffer, std::stoul(words[1]))));
    } else if (words[0] == "burst" && words.size() == 4) {
      // Several threads send split messages at once.
      const unsigned threads = std::stoul(words[1]), count = std::stoul(words[2]);
      // "burst 4 25 200000" makes four threads send 25 messages each and answers "burst 0" if all
      // 100 sends succeed. No other command is read until the threads are joined.
      const DWORD length = std::stoul(words[3]);
      std::atomic<int> failures{0};
      std::vector<std::thread> senders;
      for (unsigned t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
          for (unsigned i = 0; i < count; ++i) {
            BYTE* buffer = gorlin_test::Copy(gorlin_test::Pattern(length));
            if (FAILED(pal.Send(handle, buffer, length))) ++failures;
          }
        });
      }
      for (auto& sender : senders) sender.join();
      Say("burst " + std::to_string(failures.load()));
    } else if (words[0] == "unload") {
      Say(std::string("unloaded ") + (FreeLibrary(pal.module) ? "1" : "0"));
    } else if (words[0] == "disconnect") {
      // The handle is kept, so a later "send" shows what the library answers for a closed
      // connection.
      Say("disconnected " + Hex(pal.Disconnect(handle)));
    } else if (words[0] == "drop-on-data") {
      gorlin_test::g_drop_on_data.store(true);
      Say("armed");
    } else if (words[0] == "hold" || words[0] == "release") {
      gorlin_test::SetHeld(words[0] == "hold");
      Say(words[0] == "hold" ? "holding" : "released");
    } else if (words[0] == "info" && words.size() == 2) {
      VARIANT value;
      VariantInit(&value);
      const HRESULT info = pal.GetConnectionInfo(handle, std::stoul(words[1]), &value);
      Say("info " + Hex(info) + " " + gorlin_test::VariantText(value));
      VariantClear(&value);
    }
  }
  // Comes before the join, since a callback still held could delay the background connect. The
  // join must happen before `handle` and the thread object go out of scope.
  gorlin_test::SetHeld(false);
  if (background.joinable()) background.join();
  Say("bye");
  return 0;
}
