// What a library registered for its unload runs when it is unloaded while
// the process goes on, after the library's static destructors, and never
// when the process ends with the library loaded. Each case is a child
// process that loads the probe library and reports every line it sees.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

void Report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// args[0]: "close" unloads the probe before the process ends, "exit" ends
// the process with it loaded.
int ProbeChild(const std::vector<std::string>& args) {
  void* probe = dlopen(LIBRARY_UNLOAD_PROBE, RTLD_NOW | RTLD_LOCAL);
  if (probe == nullptr) {
    Report(dlerror());
    return 1;
  }
  auto start = reinterpret_cast<void (*)(void (*)(const char*))>(dlsym(probe, "ProbeStart"));
  if (start == nullptr) return 1;
  start(&Report);
  if (!args.empty() && args[0] == "close") {
    if (dlclose(probe) != 0) return 1;
    void* again = dlopen(LIBRARY_UNLOAD_PROBE, RTLD_NOW | RTLD_NOLOAD);
    Report(again == nullptr ? "unloaded" : "still loaded");
    return 0;
  }
  Report("exiting");
  return 0;
}
zyl::test::ChildRegistrar probe_child("library_unload_probe", &ProbeChild);

TEST(LibraryUnloadTest, RunsAfterTheStaticDestructorsOnlyWhenTheLibraryIsUnloaded) {
  struct Case {
    const char* how;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Work in the reverse order of registration, after the static
      // destructor that may still use the objects.
      {"close", {"static end", "ran", "freed", "unloaded"}},
      // The objects stay for the threads and destructors of the process's end.
      {"exit", {"exiting", "static end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ChildProcess child = ChildProcess::Start("library_unload_probe", {c.how});
    ASSERT_TRUE(child.valid());
    std::vector<std::string> lines;
    while (auto line = child.ReadLine(10s)) lines.push_back(*line);
    EXPECT_EQ(child.Wait(10s), 0);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
