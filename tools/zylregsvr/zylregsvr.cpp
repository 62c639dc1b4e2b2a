// zylregsvr: registers an in-process server in the machine instance's
// registry, or removes its registration, by calling the library's own
// DllRegisterServer or DllUnregisterServer; with -i, its DllInstall instead
// (install, or with -u uninstall), handing it the text after "-i:" as its
// command line (none without it).
//
//   zylregsvr [-u] [-i[:COMMAND_LINE]] LIBRARY...
//
// LIBRARY is a library name as LoadLibrary takes it ("Ferrox_x64.dll",
// "Ferrox", a path). Each library is loaded, its entry point called inside a
// multithreaded apartment, and the result printed; the exit status is 0 when
// every library succeeded, 1 when one failed, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/library_binding.h"

namespace {

using EntryPoint = HRESULT (*)();
using InstallEntryPoint = HRESULT (*)(BOOL install, const WCHAR* command_line);

int Usage() {
  std::fprintf(stderr, "usage: zylregsvr [-u] [-i[:COMMAND_LINE]] LIBRARY...\n");
  return 2;
}

// What is called in each library.
struct Request {
  bool uninstall = false;
  bool install_entry = false;                  // DllInstall instead of (Un)RegisterServer
  std::optional<std::u16string> command_line;  // DllInstall's, when given
  const char* entry() const {
    if (install_entry) return "DllInstall";
    return uninstall ? "DllUnregisterServer" : "DllRegisterServer";
  }
};

// Loads `library` and calls the entry point that `request` names; prints
// what happened.
bool Run(const std::string& library, const Request& request) {
  const char* entry = request.entry();
  EntryPoint call = nullptr;
  InstallEntryPoint install = nullptr;
  const zyl::platform::LibraryEntryPoint entries[] = {
      request.install_entry ? zyl::platform::RequiredEntry(entry, &install)
                            : zyl::platform::RequiredEntry(entry, &call)};
  zyl::platform::LibraryBinding binding;
  const HRESULT bound = binding.Bind(library, entries, zyl::platform::LibraryPlace::kAsNamed);
  if (FAILED(bound)) {
    if (!binding.missing_entry().empty()) {
      std::fprintf(stderr, "zylregsvr: %s has no %s\n", library.c_str(), entry);
    } else {
      std::fprintf(stderr, "zylregsvr: %s cannot be loaded (error %u)\n", library.c_str(),
                   static_cast<unsigned>(HRESULT_CODE(bound)));
    }
    return false;
  }
  const HRESULT hr = install
                         ? install(request.uninstall ? FALSE : TRUE,
                                   request.command_line ? request.command_line->c_str() : nullptr)
                         : call();
  const bool ok = SUCCEEDED(hr);
  std::fprintf(ok ? stdout : stderr, "zylregsvr: %s %s: 0x%08X\n", library.c_str(), entry,
               static_cast<unsigned>(hr));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Request request;
  std::vector<std::string> libraries;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-u") == 0 || std::strcmp(arg, "/u") == 0) {
      request.uninstall = true;
    } else if (arg[0] == '-' && arg[1] == 'i' && (arg[2] == 0 || arg[2] == ':')) {
      request.install_entry = true;
      if (arg[2] == ':') request.command_line = zyl::platform::Utf8ToUtf16Lossy(arg + 3);
    } else if (arg[0] == '-') {
      return Usage();
    } else {
      libraries.push_back(argv[i]);
    }
  }
  if (libraries.empty()) return Usage();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "zylregsvr: COM cannot be initialised\n");
    return 1;
  }
  bool all = true;
  for (const std::string& library : libraries) all = Run(library, request) && all;
  CoUninitialize();
  return all ? 0 : 1;
}
