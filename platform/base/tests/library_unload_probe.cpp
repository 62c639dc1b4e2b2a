// A library for the unload tests: a process-wide object freed at unload,
// work run at unload, and a static object whose destructor reports, each
// reporting through the function the test process hands it.
#include "platform/base/library_unload.h"

namespace {

void (*g_report)(const char* line) = nullptr;

struct Tracked {
  ~Tracked() { g_report("freed"); }
};

struct StaticUser {
  ~StaticUser() {
    if (g_report != nullptr) g_report("static end");
  }
} g_static_user;

}  // namespace

extern "C" __attribute__((visibility("default"))) void ProbeStart(void (*report)(const char* line)) {
  g_report = report;
  static Tracked* tracked = zyl::platform::FreedAtLibraryUnload(new Tracked);
  (void)tracked;
  zyl::platform::RunAtLibraryUnload([](void*) { g_report("ran"); }, nullptr);
}
