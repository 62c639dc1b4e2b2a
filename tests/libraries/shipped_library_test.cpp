// Every shipped library can be loaded with dlopen by a process that does not
// link it, and unloaded again, within a bound: nothing a library runs while
// it is being loaded or unloaded may wait for another thread (the loader's
// lock is held then, and every new thread needs it for its set-up).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

std::vector<std::string> ReadLines(const char* file) {
  std::vector<std::string> paths;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

std::vector<std::string> ShippedLibraries() { return ReadLines(ZYL_SHIPPED_LIBRARIES_FILE); }

// How one loader process ended: its exit code (none when it did not end in
// time) and the lines it printed.
struct LoaderRun {
  std::optional<int> code;
  std::vector<std::string> lines;
};

// Runs the loader on every library at once, so that a hanging library costs
// one bound, not one each.
std::vector<LoaderRun> RunLoaders(const std::vector<std::string>& libraries,
                                  const std::vector<std::string>& extra_args) {
  std::vector<ChildProcess> loaders;
  for (const auto& path : libraries) {
    std::vector<std::string> args{path};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    loaders.push_back(ChildProcess::StartProgram(ZYL_LIBRARY_LOADER, args));
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto left = [&] {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return rest > 0ms ? rest : 1ms;
  };
  std::vector<LoaderRun> runs(libraries.size());
  for (size_t i = 0; i < libraries.size(); ++i) {
    if (!loaders[i].valid()) continue;
    while (auto line = loaders[i].ReadLine(left())) runs[i].lines.push_back(*line);
    runs[i].code = loaders[i].Wait(left());
  }
  return runs;
}

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class ShippedLibraryTest : public zyl::test::InstanceTest {};

TEST_F(ShippedLibraryTest, EachLoadsAndUnloadsInAFreshProcess) {
  const std::vector<std::string> libraries = ShippedLibraries();
  // The list is made by the build; these stand for the deliverables and for
  // the platform, so that an empty or partial list cannot pass.
  std::vector<std::string> names;
  for (const auto& path : libraries) names.push_back(FileName(path));
  for (const char* expected : {"libHollin.so", "libElsmere.so", "libVenlow.so", "libPellwin.so",
                               "libzylplat_kernel.so"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " not listed";
  }

  const std::vector<LoaderRun> runs = RunLoaders(libraries, {});
  for (size_t i = 0; i < libraries.size(); ++i) {
    SCOPED_TRACE(libraries[i]);
    const LoaderRun& run = runs[i];
    EXPECT_TRUE(run.code.has_value()) << "did not finish loading and unloading in time; got "
                                      << (run.lines.empty() ? std::string("nothing") : run.lines.back());
    if (!run.code) continue;
    EXPECT_EQ(*run.code, 0);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"loaded", "unloaded"}));
  }
}

// The libraries that programs load by name and free again leave the process
// when freed, so that a program can load a newer one or reclaim the memory.
TEST_F(ShippedLibraryTest, LibrariesLoadedByNameAreGoneAfterTheyAreFreed) {
  const std::vector<std::string> libraries = ReadLines(ZYL_UNLOADABLE_LIBRARIES_FILE);
  std::vector<std::string> names;
  for (const auto& path : libraries) names.push_back(FileName(path));
  for (const char* expected : {"libTibbert.so", "libDuverin.so", "libCarrowin.so",
                               "libFerrox.so", "libGrendam.so", "libGorlin.so", "libSelvorn.so",
                               "libHaskel.so", "libPlonder.so"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " not listed";
  }

  const std::vector<LoaderRun> runs = RunLoaders(libraries, {"--check-gone"});
  for (size_t i = 0; i < libraries.size(); ++i) {
    SCOPED_TRACE(libraries[i]);
    EXPECT_EQ(runs[i].code, std::optional<int>(0));
    EXPECT_EQ(runs[i].lines, (std::vector<std::string>{"loaded", "unloaded", "gone"}));
  }
}

}  // namespace
