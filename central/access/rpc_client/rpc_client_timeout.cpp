#include "central/access/rpc_client/rpc_client_timeout.h"

#include "common/registry_util.h"
#include "common/trace_helper.h"
#include "platform/registry/registry_api.h"

bool IsTimeoutIgnored(DWORD* debug_value) {
  DWORD local = 0;
  DWORD* value = debug_value ? debug_value : &local;
  *value = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL",
                                        u"Debug", *value);
  zyl::QvDTraceHelper::toOutputDebug(u"DebugMode: Ignore Timeout hit\r\n");
  return (*value & 1u) != 0;
}
