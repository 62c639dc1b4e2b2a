// Loads one library with dlopen, as the first library of ours in the process,
// and unloads it again. Prints "loaded" and "unloaded" lines so that the test
// that starts it sees how far it got; exit code 0 when both worked.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zyl_library_loader <library>\n");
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
  return 0;
}
