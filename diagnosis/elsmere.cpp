// The diagnosis library's entry points: the attach hook and the two factory
// exports. Everything else is hidden.
//
// The process's connection object is made once, at the first of: the attach
// notification of LoadLibrary, or a factory call (for programs that link the
// library directly). Inside the viewer's own process nothing is made and both
// factories return null. The library pins itself so that it stays loaded
// until the process ends; at process exit the connection thread is ended and
// the trace file closed.
#include <atomic>
#include <new>

#include "diagnosis/connection_object.h"
#include "common/base/diagnosis_base.h"
#include "diagnosis/global_diagnosis.h"
#include "platform/base/code_page.h"
#include "platform/base/wide_string.h"
#include "platform/base/win_time.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"

#define ELSMERE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using zyl::diag::CConnectionObject;

enum AttachState : int { kNotAttached = 0, kAttaching = 1, kAttached = 2, kInactive = 3 };
std::atomic<int> g_state{kNotAttached};
CConnectionObject* g_connection = nullptr;

constexpr DWORD kExitThreadWaitMs = 2000;
constexpr int kAnsiNameChars = 37;  // including the terminator

WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// The viewer's executable: its path names "OSPREL.EXE", or (programs have no
// extension here) its file name is "OSPREL"; in any letter case.
bool IsViewerExecutable(const WCHAR* path) {
  WCHAR upper[1024];
  size_t n = 0;
  for (; path[n] != 0 && n + 1 < 1024; ++n) upper[n] = Upper(path[n]);
  upper[n] = 0;
  if (wcsstr(upper, u"OSPREL.EXE") != nullptr) return true;
  const WCHAR* name = upper;
  for (const WCHAR* p = upper; *p != 0; ++p) {
    if (*p == u'/' || *p == u'\\') name = p + 1;
  }
  return wcscmp(name, u"OSPREL") == 0;
}

void Attach() {
  int expected = kNotAttached;
  if (!g_state.compare_exchange_strong(expected, kAttaching)) {
    while (g_state.load() == kAttaching) Sleep(0);
    return;
  }
  WCHAR exe[1024] = {};
  GetModuleFileNameW(nullptr, exe, 1024);
  if (IsViewerExecutable(exe)) {
    g_state.store(kInactive);
    return;
  }
  g_connection = new (std::nothrow) CConnectionObject(GetCurrentProcessId(), exe);
  g_state.store(g_connection != nullptr ? kAttached : kInactive);
  // Stay loaded until the process ends, also when every module frees us.
  LoadLibraryW(u"Elsmere_x64.dll");
}

CConnectionObject* Connection() {
  if (g_state.load() != kAttached) Attach();
  return g_state.load() == kAttached ? g_connection : nullptr;
}

}  // namespace

ELSMERE_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    Attach();
  } else if (reason == DLL_PROCESS_DETACH && reserved != nullptr && g_state.load() == kAttached) {
    // Process exit: end the connection thread before the platform's own
    // state goes away, and close the trace file.
    g_connection->Shutdown(kExitThreadWaitMs);
  }
  return TRUE;
}

ELSMERE_EXPORT CDiagnosisBase* CreateDiagnosisObjectW(const WCHAR* module_name, DiagnosisInfoCallbackW callback) {
  CConnectionObject* connection = Connection();
  if (connection == nullptr) return nullptr;
  return connection->Factory(module_name, nullptr, callback);
}

ELSMERE_EXPORT CDiagnosisBase* CreateDiagnosisObjectA(const char* module_name, DiagnosisInfoCallbackA callback) {
  CConnectionObject* connection = Connection();
  if (connection == nullptr) return nullptr;
  // Converted into room for 36 characters and a terminator; a longer name is
  // cut there (never inside a surrogate pair).
  WCHAR name[kAnsiNameChars] = {};
  if (module_name != nullptr && *module_name != 0) {
    WCHAR wide[1024];
    int n = MultiByteToWideChar(CP_ACP, 0, module_name, -1, wide, 1024);
    if (n <= 0) {
      wide[0] = 0;
      n = 1;
    }
    int chars = n - 1;
    if (chars > kAnsiNameChars - 1) {
      chars = kAnsiNameChars - 1;
      if (wide[chars - 1] >= 0xD800 && wide[chars - 1] <= 0xDBFF) --chars;
    }
    for (int i = 0; i < chars; ++i) name[i] = wide[i];
    name[chars] = 0;
  }
  return connection->Factory(name, callback, nullptr);
}
