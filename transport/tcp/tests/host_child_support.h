// What the test-host programs of the provider share: a server child that
// loads the provider and the real ping library beside the monitor of its
// computer and reports on stdout, and the test side's reading of children.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_lines.h"
#include "tests/support/wait.h"
#include "transport/pal_provider.h"

namespace grendam_host_test {

// One line to the test, whole, from any thread of a child.
inline void Say(const std::string& line) {
  static std::mutex say;
  std::lock_guard<std::mutex> hold(say);
  zyl::test::ChildSay(line);
}

inline std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
  return text;
}

inline void SetNumber(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The provider's server events as lines: "event <id> <event> <length>".
inline HRESULT OnServer(ULONG64, DWORD id, DWORD event, void*, DWORD length, ULONG64) {
  Say("event " + std::to_string(id) + " " + std::to_string(event) + " " + std::to_string(length));
  return S_OK;
}
inline void* Allocate(DWORD size) { return std::malloc(size); }
inline void Release(void* p) { std::free(p); }

// In a server child: once the monitor of this computer serves, the provider
// with a fast watchdog (50 ms passes, 100 ms life-beat) and echoes that
// wait `echo_timeout_ms` once, never answered from a cache, loaded by name
// from the build's library directory. Null (and a line saying why) unless
// the provider came with the real ping library.
inline HMODULE LoadProviderBesideMonitor(DWORD echo_timeout_ms) {
  using namespace std::chrono_literals;
  unsetenv("ZYL_LIB_DIR");
  if (!zyl::test::WaitUntil([] { return vigrem::test::MonitorServing(); }, 30s)) {
    Say("no monitor");
    return nullptr;
  }
  SetNumber(u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", u"Level", 0);
  SetNumber(u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL", u"WatchdogInterval", 50);
  SetNumber(u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL", u"LifebeatTimeout", 100);
  const WCHAR* icmp = u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG";
  SetNumber(icmp, u"CS_ICMP_TIMEOUT", echo_timeout_ms);
  SetNumber(icmp, u"CS_ICMP_RETRY", 1);
  SetNumber(icmp, u"CS_ICMP_CACHE_LIFETIME", 0);
  HMODULE grendam = LoadLibraryW(u"Grendam_x64.dll");
  HMODULE plonder = GetModuleHandleW(u"Plonder_x64.dll");
  // The provider binds the ping library by name, from the build's directory.
  if (grendam == nullptr || plonder == nullptr) {
    Say("not the provider with the ping library");
    return nullptr;
  }
  return grendam;
}

// A child's lines; at the end the child is told to quit and must end.
class Lines : public zyl::test::ChildLines {
 public:
  using ChildLines::ChildLines;
  ~Lines() {
    using namespace std::chrono_literals;
    if (!child().valid()) return;
    child().WriteLine("quit");
    if (!child().Wait(20s)) {
      child().Kill();
      ADD_FAILURE() << "a child did not end";
    }
  }
  void Tell(const std::string& line) { child().WriteLine(line); }
};

// The line that reports the end of `client`'s connection.
inline std::string Disconnected(const std::string& client) {
  return "event " + client + " " + std::to_string(PAL_SERVER_DISCONNECTED) + " ";
}

}  // namespace grendam_host_test
