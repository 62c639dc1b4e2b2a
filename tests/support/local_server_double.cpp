/*
 * Sets up COM and remoting, then registers, unregisters or serves, as the command line asks. The
 * switches are tested in that order, so RegServer wins when both are given.
 */
#include "tests/support/local_server_double.h"

#include <unistd.h>

#include <chrono>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/registration.h"
#include "platform/remoting/remoting.h"

namespace zyl::test {

int RunLocalServerDouble(int argc, char** argv, std::span<const zyl::com::ClassEntry> classes,
                         const zyl::com::TypeLibrary* type_lib,
                         const zyl::com::TypeLibrary* control_lib) {
  using zyl::com::LocalServer;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  LocalServer server(classes, type_lib);
  if (LocalServer::HasSwitch(argc, argv, "RegServer")) {
    HRESULT hr = server.RegisterServer();
    // Reached only when the server's own registration succeeded; a failure of either gives exit
    // code 1.
    if (SUCCEEDED(hr) && control_lib != nullptr) hr = zyl::com::RegisterTypeLibrary(*control_lib);
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
  }
  if (LocalServer::HasSwitch(argc, argv, "UnregServer")) {
    HRESULT hr = server.UnregisterServer();
    // Runs even when UnregisterServer failed, and its own result does not change the exit code.
    if (control_lib != nullptr) zyl::com::UnregisterTypeLibrary(*control_lib);
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
  }
  // Code 2 tells a failure to start serving from a failed registration.
  if (FAILED(server.RegisterClassObjects(CLSCTX_LOCAL_SERVER))) return 2;
  server.WaitUntilUnused(std::chrono::seconds(120));
  server.RevokeClassObjects();
  zyl::platform::WaitForIncomingCalls(std::chrono::seconds(5));
  _exit(0);
}

}  // namespace zyl::test
