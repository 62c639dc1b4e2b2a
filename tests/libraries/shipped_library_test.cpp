// Every shipped library can be loaded with dlopen by a process that does not
// link it, and unloaded again, within a bound: nothing a library runs while
// it is being loaded or unloaded may wait for another thread (the loader's
// lock is held then, and every new thread needs it for its set-up).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

std::vector<std::string> ShippedLibraries() {
  std::vector<std::string> paths;
  std::ifstream in(ZYL_SHIPPED_LIBRARIES_FILE);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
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

  // All at once, so that a hanging library costs one bound, not one each.
  std::vector<ChildProcess> loaders;
  for (const auto& path : libraries) loaders.push_back(ChildProcess::StartProgram(ZYL_LIBRARY_LOADER, {path}));

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (size_t i = 0; i < libraries.size(); ++i) {
    SCOPED_TRACE(libraries[i]);
    ChildProcess& loader = loaders[i];
    ASSERT_TRUE(loader.valid());
    auto left = [&] {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return rest > 0ms ? rest : 1ms;
    };
    std::vector<std::string> lines;
    while (auto line = loader.ReadLine(left())) lines.push_back(*line);
    const auto code = loader.Wait(left());
    EXPECT_TRUE(code.has_value()) << "did not finish loading and unloading in time; got "
                                  << (lines.empty() ? std::string("nothing") : lines.back());
    if (!code) continue;
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"loaded", "unloaded"}));
  }
}

}  // namespace
