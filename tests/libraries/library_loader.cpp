// Loads one library with dlopen, as the first library of ours in the process,
// and unloads it again. Prints "loaded" and "unloaded" lines so that the test
// that starts it sees how far it got; exit code 0 when both worked. With
// --check-gone it then asks the loader whether the library is still mapped
// and prints "gone" or "still loaded".
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

// Objects a library allocates once and never frees on purpose (singletons
// that must outlive threads ending at exit) are only reachable through the
// library's own data; once the library is unmapped the leak checker cannot
// see that root and reports them. This program checks loading and unloading,
// not those objects.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  const bool check_gone = argc == 3 && std::strcmp(argv[2], "--check-gone") == 0;
  if (argc != 2 && !check_gone) {
    std::fprintf(stderr, "usage: zyl_library_loader <library> [--check-gone]\n");
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("load failed: %s\n", dlerror());
    return 1;
  }
  std::printf("loaded\n");
  std::fflush(stdout);
  if (dlclose(handle) != 0) {
    std::printf("unload failed: %s\n", dlerror());
    return 1;
  }
  std::printf("unloaded\n");
  std::fflush(stdout);
  if (check_gone) {
    // RTLD_NOLOAD finds a library only while it is still mapped.
    void* again = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    std::printf(again == nullptr ? "gone\n" : "still loaded\n");
    std::fflush(stdout);
    if (again != nullptr) dlclose(again);
  }
  return 0;
}
