// The installed headers for applications against the libraries: the
// declarations of the access layers and of the platform agree with the
// libraries' own (this file includes both; a difference does not compile),
// the functions are exported under their C names, and C lays out the
// shared structures as the libraries do.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "central/access/cal_api.h"
#include "central/access/duverin_exports.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/memory.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
// After the libraries' headers, whose types and constants stand: only the
// installed function declarations are read, and must match.
#define ZYL_WIN32_TYPES_DEFINED 1
#define ZYL_CAL_CLIENT_TYPES_DEFINED 1
#define ZYL_CAL_SERVER_TYPES_DEFINED 1
#include <zyl/cal_client.h>
#include <zyl/cal_server.h>
#include <zyl/win32.h>

#include "sdk/tests/sdk_rpc_sizes.h"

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
      {"libzylplat_base.so", {"CoTaskMemAlloc", "CoTaskMemFree"}},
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

}  // namespace
