// The installed RPC server declarations against the library's own: both in
// one translation unit, so a difference does not compile.
#include "central/access/carrowin/carrowin_exports.h"
#include "sdk/tests/sdk_platform_decls.h"
// After the libraries' headers: only the installed declarations are read.
#define ZYL_WIN32_TYPES_DEFINED 1
#define ZYL_RPC_TYPES_DEFINED 1
#define ZYL_RPC_SERVER_TYPES_DEFINED 1
#include <zyl/rpc_server.h>

#include "sdk/tests/sdk_rpc_sizes.h"

namespace sdk_test {

RpcSizes RpcServerSizes() {
  RpcSizes sizes;
  sizes.service_description = sizeof(RpcServiceDescription);
  sizes.client_info = sizeof(ClientInfoRecord);
  return sizes;
}

}  // namespace sdk_test
