/*
 * Prepares a test process to use the server access layer: one function makes the library directory
 * and points ZYL_LIB_DIR at it, the other loads a library by name and binds its functions. The
 * directory has to be set up before libraries are loaded from it.
 */
#include "central/access/tests/cal_road_support.h"

#include <cstdlib>

#include "central/server/tests/pal_remote_client.h"
#include "platform/module/module.h"
#include "tests/support/instance_fixture.h"

namespace cal_road {

std::string UseProviderLibraryDirectory(const std::string& product_dir,
                                        const std::string& plonder_double) {
  // A process keeps the first directory it binds from.
  static const struct Directory {
    std::string path;
    Directory(const std::string& product, const std::string& plonder)
        : path(harbek_test::MakeProviderLibraryDirectory(product, plonder)) {}
    ~Directory() {
      if (!path.empty()) zyl::test::RemoveTree(path);
    }
  } directory(product_dir, plonder_double);
  // When the directory could not be made, the variable keeps its earlier value and the caller sees
  // the empty path.
  if (!directory.path.empty()) setenv("ZYL_LIB_DIR", directory.path.c_str(), 1);
  return directory.path;
}

bool ServerLibrary::Load(const WCHAR* name) {
  module = LoadLibraryW(name);
  if (!module) return false;
  auto bind = [this](auto* target, const char* function) {
    *target = reinterpret_cast<std::remove_reference_t<decltype(*target)>>(
        GetProcAddress(module, function));
    return *target != nullptr;
  };
  // Binding stops at the first missing name, so after false the later pointers are unchanged and
  // the module stays loaded.
  return bind(&initialize, "CAL_ServerInitialize") &&
         bind(&uninitialize, "CAL_ServerUnInitialize") && bind(&listen, "CAL_StartListen") &&
         bind(&stop_listen, "CAL_StopListen") && bind(&send_sync, "CAL_ServerSendSync") &&
         bind(&send_async, "CAL_ServerSendAsync") && bind(&info, "CAL_ServerGetConnectionInfo");
}

}  // namespace cal_road
