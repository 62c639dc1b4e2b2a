// The process's Global Interface Table (CLSID_StdGlobalInterfaceTable):
// interface pointers registered by one apartment and fetched by any other.
//
// RegisterInterfaceInGlobal marshals the pointer table-strong (marshal.h) and
// hands out a cookie; GetInterfaceFromGlobal unmarshals it in the caller's
// apartment (the object itself in its own apartment, a proxy elsewhere);
// RevokeInterfaceFromGlobal releases the entry. One table per process, never
// destroyed; its AddRef/Release do not count.
//
// Threads: any thread in an apartment; one mutex guards the cookie map.
#pragma once

#include "platform/com/object_interfaces.h"

namespace zyl::platform::com {

IGlobalInterfaceTable* GlobalInterfaceTable();

}  // namespace zyl::platform::com
