/*
 * Turns crash reporting on and off for the whole process by passing options to the platform's
 * crash handler and putting a filter ahead of the one already installed. InitializeCrashDump
 * derives the report name from the program path, installs the handler, then keeps the displaced
 * filter in g_previous, where CrashDumpExceptionFilter finds it during a crash.
 * UninitializeCrashDump undoes both steps, and g_set_up makes a repeated call of either one do
 * nothing.
 */
#include "diagnosis/crash_dump/crash_dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/base/executable_path.h"
#include "platform/base/utf.h"
#include "platform/instance/instance.h"

namespace zyl::diagnosis {
namespace {

bool g_set_up = false;
// Read by the filter inside the signal handler: a plain atomic pointer.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_previous{nullptr};

std::string ProgramPath() { return zyl::platform::ExecutablePath(); }

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Only the last extension goes: "/opt/bin/agent.x64.bin" gives "agent.x64". A dot in first place
// does not count as an extension, so ".agent" stays whole.
std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// mkdir makes one level only, so a missing parent fails here. EEXIST is accepted but may stand for
// a plain file, which is why stat still has to confirm a directory.
bool UsableDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::u16string DefaultCrashDumpFolder() {
  std::string beside = DirectoryOf(ProgramPath());
  std::string folder = beside.empty() ? std::string() : beside + "/Diagnosis";
  if (folder.empty() || !UsableDirectory(folder)) folder = zyl::platform::DiagnosisDir();
  return zyl::platform::Utf8ToUtf16Lossy(folder);
}

bool InitializeCrashDump(const WCHAR* folder, DWORD keep, bool with_process_id) {
  if (g_set_up) return true;
  std::string program = ProgramPath();
  if (program.empty()) return false;
  std::string dir;
  if (folder == nullptr) {
    dir = DirectoryOf(program);
  } else if (!zyl::platform::Utf16ToUtf8(std::u16string(folder), &dir)) {
    return false;
  }
  if (dir.empty()) return false;
  zyl::platform::CrashHandlerOptions options;
  options.folder = dir;
  options.keep = keep;
  options.base_name = BaseNameOf(program);
  options.extension = ".dmp";
  options.pid_in_name = with_process_id;
  options.pid_label = true;
  options.folder_mode = 0700;
  options.private_reports = true;
  // The last step that can fail. It comes before the filter is swapped, so the early returns have
  // no filter to put back.
  if (!zyl::platform::InstallCrashHandler(options.base_name, options)) return false;
  g_previous.store(SetUnhandledExceptionFilter(&CrashDumpExceptionFilter));
  g_set_up = true;
  return true;
}

LONG CrashDumpExceptionFilter(EXCEPTION_POINTERS* exception_pointers) {
  // Loaded once, so the null test and the call use the same pointer.
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previous.load();
  if (previous != nullptr) return previous(exception_pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

void UninitializeCrashDump() {
  if (!g_set_up) return;
  SetUnhandledExceptionFilter(g_previous.exchange(nullptr));
  zyl::platform::RemoveCrashHandler();
  g_set_up = false;
}

bool CrashDumpIsSetUp() { return g_set_up; }

}  // namespace zyl::diagnosis
