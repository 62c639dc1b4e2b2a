// zylregsvr: registers an in-process server in the machine instance's
// registry, or removes its registration, by calling the library's own
// DllRegisterServer or DllUnregisterServer.
//
//   zylregsvr [-u] LIBRARY...
//
// LIBRARY is a library name as LoadLibrary takes it ("Ferrox_x64.dll",
// "Ferrox", a path). Each library is loaded, its entry point called inside a
// multithreaded apartment, and the result printed; the exit status is 0 when
// every library succeeded, 1 when one failed, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/library_binding.h"

namespace {

using EntryPoint = HRESULT (*)();

int Usage() {
  std::fprintf(stderr, "usage: zylregsvr [-u] LIBRARY...\n");
  return 2;
}

// Loads `library` and calls `entry`; prints what happened.
bool Run(const std::string& library, const char* entry) {
  EntryPoint call = nullptr;
  const zyl::platform::LibraryEntryPoint entries[] = {zyl::platform::RequiredEntry(entry, &call)};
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
  const HRESULT hr = call();
  const bool ok = SUCCEEDED(hr);
  std::fprintf(ok ? stdout : stderr, "zylregsvr: %s %s: 0x%08X\n", library.c_str(), entry,
               static_cast<unsigned>(hr));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* entry = "DllRegisterServer";
  std::vector<std::string> libraries;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0) {
      entry = "DllUnregisterServer";
    } else if (argv[i][0] == '-') {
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
  for (const std::string& library : libraries) all = Run(library, entry) && all;
  CoUninitialize();
  return all ? 0 : 1;
}
