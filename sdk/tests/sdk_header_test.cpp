// The installed headers for applications against the libraries: the
// declarations of the access layers and of the platform agree with the
// libraries' own (this file includes both; a difference does not compile),
// the functions are exported under their C names, and C lays out the
// shared structures as the libraries do.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "central/access/tibbert/cal_api.h"
#include "central/access/duverin/duverin_exports.h"
#include "sdk/tests/sdk_platform_decls.h"
// After the libraries' headers, whose types and constants stand: only the
// installed function declarations are read, and must match.
#define ZYL_WIN32_TYPES_DEFINED 1
#define ZYL_CAL_CLIENT_TYPES_DEFINED 1
#define ZYL_CAL_SERVER_TYPES_DEFINED 1
#include <zyl/cal_client.h>
#include <zyl/cal_server.h>
#include <zyl/win32.h>

#include "sdk/tests/sdk_rpc_sizes.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

extern "C" size_t SdkConnectionDescriptionSizeInC(void);
extern "C" size_t SdkReleaseSlotInC(void);
extern "C" size_t SdkRecordSizesInC(size_t* caller_header, size_t* handler_record,
                                    size_t* user_binding, size_t* service_description,
                                    size_t* client_info);

namespace {

TEST(SdkHeaders, CLaysOutTheSharedStructuresAsTheLibraries) {
  EXPECT_EQ(SdkConnectionDescriptionSizeInC(), sizeof(CalConnectionDescription));
  EXPECT_EQ(SdkReleaseSlotInC(), 2u);
  size_t header = 0, record = 0, binding = 0, description = 0, client = 0;
  EXPECT_EQ(SdkRecordSizesInC(&header, &record, &binding, &description, &client),
            sdk_test::RpcClientSizes().result_block);
  const sdk_test::RpcSizes client_side = sdk_test::RpcClientSizes();
  const sdk_test::RpcSizes server_side = sdk_test::RpcServerSizes();
  EXPECT_EQ(header, client_side.caller_header);
  EXPECT_EQ(record, client_side.handler_record);
  EXPECT_EQ(binding, client_side.user_binding);
  EXPECT_EQ(description, server_side.service_description);
  EXPECT_EQ(client, server_side.client_info);
}

// Every function of the installed headers is exported by its own name by
// the library the header names.
TEST(SdkHeaders, FunctionsAreExportedUnderTheirCNames) {
  struct Library {
    const char* file;
    std::vector<const char*> functions;
  } libraries[] = {
      {"libzylplat_apartment.so",
       {"CoInitializeEx", "CoInitialize", "CoUninitialize", "CoCreateInstance"}},
      {"libzylplat_base.so",
       {"CoTaskMemAlloc", "CoTaskMemFree", "LocalAlloc", "LocalFree", "GetLastError",
        "SetLastError", "FormatMessageW", "FormatMessageA", "CloseHandle", "DuplicateHandle",
        "Sleep", "SleepEx", "GetTickCount", "GetTickCount64", "GetCurrentProcessId"}},
      {"libzylplat_kernel.so",
       {"CreateEventW", "CreateEventA", "CreateEventExW", "OpenEventW", "OpenEventA", "SetEvent",
        "ResetEvent", "PulseEvent", "CreateMutexW", "CreateMutexA", "OpenMutexW", "OpenMutexA",
        "ReleaseMutex", "CreateSemaphoreW", "CreateSemaphoreA", "OpenSemaphoreW",
        "OpenSemaphoreA", "ReleaseSemaphore", "WaitForSingleObject", "WaitForSingleObjectEx",
        "WaitForMultipleObjects", "WaitForMultipleObjectsEx", "SignalObjectAndWait",
        "GetCurrentThreadId"}},
      {"libzylplat_thread.so",
       {"CreateThread", "ExitThread", "GetExitCodeThread", "GetThreadId", "OpenThread",
        "ResumeThread", "SuspendThread", "SetThreadPriority", "GetThreadPriority",
        "SwitchToThread"}},
      {"libzylplat_oleaut.so",
       {"SysAllocString", "SysAllocStringLen", "SysFreeString", "SysStringLen"}},
      {"libzylplat_registry.so",
       {"RegOpenKeyExW", "RegCreateKeyExW", "RegCloseKey", "RegGetValueW", "RegSetValueExW"}},
      {"libTibbert.so",
       {"CAL_ClientInitialize", "CAL_ClientUnInitialize", "CAL_Connect", "CAL_Disconnect",
        "CAL_ClientSendSync", "CAL_ClientSendAsync", "CAL_ClientGetConnectionInfo"}},
      {"libDuverin.so",
       {"CAL_ServerInitialize", "CAL_ServerUnInitialize", "CAL_StartListen", "CAL_StopListen",
        "CAL_ServerSendSync", "CAL_ServerSendAsync", "CAL_ServerGetConnectionInfo"}},
      {"libBrandock.so",
       {"RPCCLIENT_Connect", "RPCCLIENT_SetUserBinding", "RPCCLIENT_ByteStreamToServer",
        "RPCCLIENT_OpenInstance", "RPCCLIENT_CALConnect", "RPCCLIENT_CALSendToServerSynchron"}},
      {"libCarrowin.so",
       {"RPCSERVER_InstallRpcService", "RPCSERVER_ByteStreamToClient", "RPCSERVER_GetClientInfo",
        "RPCSERVER_CALInstallService", "RPCSERVER_CALSendToClientSynchron"}},
  };
  for (const Library& library : libraries) {
    const std::string path = std::string(SDK_LIBRARY_DIR) + "/" + library.file;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* function : library.functions)
      EXPECT_NE(dlsym(handle, function), nullptr) << library.file << ": " << function;
    dlclose(handle);
  }
}

// A C program that links no library of the platform binds the error,
// handle, event, wait and thread functions by name: a thread it starts
// waits for an event the main thread sets and answers with another, and
// failed calls leave their reason in the calling thread's last error.
TEST(SdkHeaders, ACProgramBindsKernelFunctionsByName) {
  zyl::test::TempInstance instance;
  const zyl::test::ChildProcess::Run run =
      zyl::test::ChildProcess::StartProgram(SDK_KERNEL_BY_NAME, {SDK_LIBRARY_DIR})
          .Finish(nullptr, std::chrono::seconds(60));
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output,
            "worker-id-given 1\n"
            "reply-before-request 258\n"
            "set-request 1\n"
            "reply 0\n"
            "worker-end 0\n"
            "worker-exit-code 7\n"
            "worker-last-error 288\n"
            "own-last-error 0\n"
            "reply-consumed 258\n"
            "close-worker 1\n"
            "close-worker-again 0\n"
            "close-error 6\n"
            "set-closed-event 0\n"
            "set-error 6\n"
            "wait-for-none 4294967295\n"
            "wait-error 87\n"
            "message-length 1\n"
            "message The handle is invalid.\r\n");
}

}  // namespace
