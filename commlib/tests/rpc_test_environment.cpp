// The RPC wrapper tests load the real RPC libraries by their Windows names,
// so the library directory must be set before anything in the process loads
// a library (which fixes the directory). A test binary started without one
// makes two directories of the product's libraries (see
// harbek_test::MakeProviderLibraryDirectory): the complete one, with the
// ping library, and one without a ping library; it then starts
// itself again with the complete one and removes both when that run ends.
// Child processes that a test starts inherit the directory (or get another
// one from the test) and leave the directories alone.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "central/server/tests/pal_remote_client.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/process_guard.h"

namespace {

constexpr const char* kOwner = "VENLOW_RPC_DIR_OWNER";

struct LibraryDirectory {
  LibraryDirectory() {
    if (getenv(kOwner) != nullptr) return;  // made by this process or a parent
    const std::string complete =
        harbek_test::MakeProviderLibraryDirectory(VENLOW_PRODUCT_DIR, VENLOW_PLONDER);
    std::string noping =
        harbek_test::MakeProviderLibraryDirectory(VENLOW_PRODUCT_DIR, VENLOW_PLONDER);
    if (!noping.empty()) unlink((noping + "/libPlonder.so").c_str());
    setenv("ZYL_LIB_DIR", complete.c_str(), 1);
    setenv("VENLOW_RPC_NOPING_DIR", noping.c_str(), 1);
    setenv(kOwner, std::to_string(getpid()).c_str(), 1);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char*> argv;
    for (size_t start = 0; start < all.size();) {
      argv.push_back(&all[start]);
      start += std::string(&all[start]).size() + 1;
    }
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    // Not reached unless exec failed; the tests then find no libraries and fail.
  }
  ~LibraryDirectory() {
    // Only the process that made the directories (its pid survives exec),
    // or, under the process guard, the test process forked from it (the
    // guard keeps the pid and exits without running destructors).
    const char* owner = getenv(kOwner);
    if (owner == nullptr) return;
    if (std::to_string(getpid()) != owner && std::to_string(zyl::test::GuardPid()) != owner) return;
    for (const char* name : {"ZYL_LIB_DIR", "VENLOW_RPC_NOPING_DIR"}) {
      const char* dir = getenv(name);
      if (dir != nullptr && *dir != 0) zyl::test::RemoveTree(dir);
    }
  }
} g_library_directory;

}  // namespace
