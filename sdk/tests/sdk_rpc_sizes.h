// The sizes of the RPC libraries' records as the libraries declare them.
// The client and the server library's headers do not go into one
// translation unit, so each side's installed declarations are checked
// against the library's in a file of its own (sdk_rpc_*_decls.cpp).
#pragma once

#include <cstddef>

namespace sdk_test {

struct RpcSizes {
  size_t caller_header = 0;
  size_t handler_record = 0;
  size_t result_block = 0;
  size_t user_binding = 0;
  size_t service_description = 0;
  size_t client_info = 0;
};

RpcSizes RpcClientSizes();
RpcSizes RpcServerSizes();

}  // namespace sdk_test
