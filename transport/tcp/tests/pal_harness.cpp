/*
 * Loads the provider under test into a table of function pointers and records what its callbacks
 * report, so that a test can wait for an event. A static object first points the process at a
 * library directory and a root of its own; LoadPal then fills the table once per process. Both
 * callbacks copy their arguments into the one shared Recorder, whose lock lets them run on other
 * threads than the waiting test. The recorder outlives each test, so the fixture clears it in
 * SetUp. The remaining helpers write registry values and make test data.
 */
#include "transport/tcp/tests/pal_harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace grendam_test {

namespace {

// The provider and the ping library come from the test library directory; every test process gets a fresh machine
// instance.
// Children inherit the root of the process that made it; that process
// removes it at its exit.
struct Environment {
  Environment() {
    setenv("ZYL_LIB_DIR", GRENDAM_TEST_LIB_DIR, 1);
    // Both variables must be present to keep a root: a ZYL_ROOT set alone is replaced by a new
    // directory.
    if (getenv("ZYL_ROOT") == nullptr || getenv("GRENDAM_TEST_KEEP_ROOT") == nullptr) {
      char root[] = "/tmp/grendam-test-XXXXXX";
      if (mkdtemp(root) != nullptr) {
        setenv("ZYL_ROOT", root, 1);
        setenv("GRENDAM_TEST_KEEP_ROOT", "1", 1);
        made = root;
      }
    }
  }
  ~Environment() {
    if (!made.empty()) zyl::test::RemoveTree(made);
  }
  // Stays empty in a process that inherited its root, so the destructor there removes nothing.
  std::string made;
} g_environment;

// Fn is deduced from the table field, so the cast takes the signature declared there. ASSERT_NE
// returns from its function without a value, hence void.
template <typename Fn>
void Bind(HMODULE module, const char* name, Fn* target) {
  *target = reinterpret_cast<Fn>(GetProcAddress(module, name));
  ASSERT_NE(*target, nullptr) << name;
}

}  // namespace

const Pal& LoadPal() {
  static Pal pal{};
  static bool loaded = false;
  if (loaded) return pal;
  // Plain connections: security level 0.
  SetDword(u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", u"Level", 0);
  HMODULE grendam = LoadLibraryW(u"Grendam_x64.dll");
  EXPECT_NE(grendam, nullptr) << "libGrendam.so could not be loaded";
  HMODULE plonder = LoadLibraryW(u"Plonder_x64.dll");
  EXPECT_NE(plonder, nullptr);
  // loaded is still false here, so the next call tries again; the fixture sees the null Listen and
  // fails the test.
  if (grendam == nullptr || plonder == nullptr) return pal;
  Bind(grendam, "PAL_Listen", &pal.Listen);
  Bind(grendam, "PAL_StopListen", &pal.StopListen);
  Bind(grendam, "PAL_ServerSend", &pal.ServerSend);
  Bind(grendam, "PAL_ServerGetConnectionInfo", &pal.ServerGetConnectionInfo);
  Bind(grendam, "PAL_Connect", &pal.Connect);
  Bind(grendam, "PAL_Disconnect", &pal.Disconnect);
  Bind(grendam, "PAL_Send", &pal.Send);
  Bind(grendam, "PAL_GetConnectionInfo", &pal.GetConnectionInfo);
  Bind(grendam, "PAL_NormalizeName", &pal.NormalizeName);
  Bind(grendam, "PAL_Stop", &pal.Stop);
  loaded = true;
  return pal;
}

Recorder& Recorder::Get() {
  static Recorder recorder;
  return recorder;
}

void Recorder::Add(Event event) {
  std::lock_guard<std::mutex> lock(lock_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  events_.clear();
}

// Scans from the oldest event each time, so one that arrived before the call counts too. Nothing
// is consumed: the same event matches again until Clear. match runs with the lock held and must
// not call the Recorder.
bool Recorder::WaitFor(const std::function<bool(const Event&)>& match, Event* found,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // Fixed once, so that unrelated events waking the loop do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const Event& e : events_) {
      if (match(e)) {
        if (found != nullptr) *found = e;
        return true;
      }
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

std::vector<Event> Recorder::Snapshot() {
  std::lock_guard<std::mutex> lock(lock_);
  return events_;
}

HRESULT ServerCallback(ULONG64, DWORD client_id, DWORD event, void* data, DWORD length, ULONG64) {
  Event e;
  e.server = true;
  e.id = client_id;
  e.event = event;
  // Copies the bytes and leaves the buffer to its owner; with null data the length is ignored.
  if (data != nullptr) e.data.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + length);
  Recorder::Get().Add(std::move(e));
  return S_OK;
}

HRESULT ClientCallback(ULONG64 handle, DWORD event, void* data, DWORD length, ULONG64) {
  Event e;
  e.id = handle;
  e.event = event;
  if (data != nullptr) e.data.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + length);
  Recorder::Get().Add(std::move(e));
  return S_OK;
}

void SetDword(const char16_t* key, const char16_t* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(k);
}

void SetString(const char16_t* key, const char16_t* name, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(k);
}

void DeleteValue(const char16_t* key, const char16_t* name) { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, name); }

// Repeatable bytes: the same seed gives the same sequence, and a shorter length its prefix.
// Unsigned arithmetic wraps by definition. With seed 0, x goes from 1 to 1103527590 (0x41C67EA6),
// and the first byte is 0xC6.
std::vector<BYTE> Pattern(size_t length, unsigned seed) {
  std::vector<BYTE> bytes(length);
  unsigned x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<BYTE>(x >> 16);
  }
  return bytes;
}

// Already in network byte order, so callers store it in s_addr unchanged.
DWORD Loopback() { return htonl(INADDR_LOOPBACK); }

}  // namespace grendam_test
