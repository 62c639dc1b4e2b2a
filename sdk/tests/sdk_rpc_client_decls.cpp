// The installed RPC client declarations against the library's own: both in
// one translation unit, so a difference does not compile.
#include "central/access/brandock/brandock_exports.h"
#include "sdk/tests/sdk_platform_decls.h"
// After the libraries' headers: only the installed declarations are read.
#define ZYL_WIN32_TYPES_DEFINED 1
#define ZYL_RPC_TYPES_DEFINED 1
#define ZYL_RPC_CLIENT_TYPES_DEFINED 1
#include <zyl/rpc_client.h>

#include "sdk/tests/sdk_rpc_sizes.h"

namespace sdk_test {

RpcSizes RpcClientSizes() {
  RpcSizes sizes;
  sizes.caller_header = sizeof(CallerHeader);
  sizes.handler_record = sizeof(HandlerRecord);
  sizes.result_block = sizeof(ResultBlock);
  sizes.user_binding = sizeof(UserBinding);
  return sizes;
}

}  // namespace sdk_test
