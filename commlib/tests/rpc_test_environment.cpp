// The RPC wrapper tests load the RPC library doubles by their Windows names,
// so the library directory must name the doubles' directory before anything
// in the process loads a library (which fixes the directory). A test binary
// started without one of the doubles' directories in ZYL_LIB_DIR starts
// itself again with the complete one; child processes that a test starts
// with another of the doubles' directories keep theirs.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct LibraryDirectory {
  LibraryDirectory() {
    const char* current = getenv("ZYL_LIB_DIR");
    if (current != nullptr) {
      std::string dir = current;
      if (dir == VENLOW_RPC_LIB_DIR || dir == VENLOW_RPC_NOPING_DIR || dir == VENLOW_RPC_BROKEN_DIR) return;
    }
    setenv("ZYL_LIB_DIR", VENLOW_RPC_LIB_DIR, 1);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char*> argv;
    for (size_t start = 0; start < all.size();) {
      argv.push_back(&all[start]);
      start += std::string(&all[start]).size() + 1;
    }
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    // Not reached unless exec failed; the tests then find no doubles and fail.
  }
} g_library_directory;

}  // namespace
