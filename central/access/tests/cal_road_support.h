// Helpers of the access layers' tests with the central communication
// programs: the library directory that every process of a test binary binds
// from, and the server access layer's CAL_ functions bound by name.
// Any thread; the directory is made once per process.
#pragma once

#include <string>

#include "central/access/duverin_exports.h"
#include "platform/base/types.h"

namespace cal_road {

// The product's libraries of `product_dir` with the providers copied and
// the ping-library stand-in `plonder_double` (see
// harbek_test::MakeProviderLibraryDirectory), made at the first call and
// removed when the process ends; ZYL_LIB_DIR points at it from then on, so
// that every child process binds from it too. Empty when it cannot be made.
std::string UseProviderLibraryDirectory(const std::string& product_dir,
                                        const std::string& plonder_double);

// The server access layer's CAL_ functions, bound by name.
struct ServerLibrary {
  // Loads the library by its name ("Duverin_x64.dll") and binds every
  // function; false when one is missing.
  bool Load(const WCHAR* name);

  HMODULE module = nullptr;
  decltype(&CAL_ServerInitialize) initialize = nullptr;
  decltype(&CAL_ServerUnInitialize) uninitialize = nullptr;
  decltype(&CAL_StartListen) listen = nullptr;
  decltype(&CAL_StopListen) stop_listen = nullptr;
  decltype(&CAL_ServerSendSync) send_sync = nullptr;
  decltype(&CAL_ServerSendAsync) send_async = nullptr;
  decltype(&CAL_ServerGetConnectionInfo) info = nullptr;
};

}  // namespace cal_road
