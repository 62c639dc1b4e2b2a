/* The installed headers as a C program reads them. */
#include <zyl/cal_server.h>
#include <zyl/rpc_client.h>
#include <zyl/rpc_server.h>
#include <zyl/win32.h>

/* The size of the connection description as C lays it out. */
size_t SdkConnectionDescriptionSizeInC(void) { return sizeof(CalConnectionDescription); }
/* The interface table as C sees it: Release in the third slot. */
size_t SdkReleaseSlotInC(void) { return offsetof(IUnknownVtbl, Release) / sizeof(void*); }
/* The RPC libraries' records as C lays them out; returns the result block's. */
size_t SdkRecordSizesInC(size_t* caller_header, size_t* handler_record, size_t* user_binding,
                         size_t* service_description, size_t* client_info) {
  *caller_header = sizeof(CallerHeader);
  *handler_record = sizeof(HandlerRecord);
  *user_binding = sizeof(UserBinding);
  *service_description = sizeof(RpcServiceDescription);
  *client_info = sizeof(ClientInfoRecord);
  return sizeof(ResultBlock);
}
