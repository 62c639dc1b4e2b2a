// HandlerRecord and ResultBlock: the records through which the client and
// server sides of the RPC core hand an event or a message to an
// application's handler and take its answer back. They are defined, with
// their fixed layout and ownership, in common/base/rpc_records.h, which the
// RPC wrappers of the common communication library share, so that the
// libraries' exports and the wrappers' bound pointers have one type.
#pragma once

#include "central/access/channel/rpc_telegram.h"
#include "common/base/rpc_records.h"
