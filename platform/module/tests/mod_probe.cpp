// A library for the loader tests: logs its constructor, DllMain calls and
// destructor, one word a line, to the file named by ZYL_MODPROBE_LOG; its
// DllMain refuses the attach when ZYL_MODPROBE_FAIL is set.
#include <cstdio>
#include <cstdlib>

#include "platform/base/types.h"

namespace {
void Log(const char* what) {
  const char* path = std::getenv("ZYL_MODPROBE_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}
struct Lifetime {
  Lifetime() { Log("ctor"); }
  ~Lifetime() { Log("dtor"); }
} lifetime;
}  // namespace

extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == 1) {
    Log("attach");
    return std::getenv("ZYL_MODPROBE_FAIL") == nullptr ? TRUE : FALSE;
  }
  if (reason == 0) Log(reserved == nullptr ? "detach" : "detach-exit");
  return TRUE;
}

extern "C" int ZylProbeAdd(int a, int b) { return a + b; }
