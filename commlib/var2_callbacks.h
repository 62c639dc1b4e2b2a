// Late-bound or direct delivery of the tag-value runtime's data-change and
// write-complete callbacks, and the DISPID lookup it uses. Exported with C linkage; they keep
// no state and run on any thread (the usual COM rules for the calling
// thread's apartment apply to the objects called).
#pragma once

#include "platform/base/types.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/variant.h"
#include "read_var_callback.h"

extern "C" {

// Asks `object` for IDispatch and looks up the one name `*names` (locale
// LOCALE_SYSTEM_DEFAULT). E_POINTER for a null argument.
HRESULT GetDispID(LPOLESTR* names, DISPID* dispid, IUnknown* object);

// Calls `sink`->OnDataChanged with the six values when a sink is given, else
// Invokes "OnDataChanged" on `dispatch` (the DISPID from `cached` when
// given, else looked up). The values come in the order first, fourth,
// second, third, fifth, sixth; the target receives them first to sixth.
// E_INVALIDARG without a sink when there is no dispatch object or no DISPID.
HRESULT IVar2_OnDataChanged(IReadVarAsyncCallback2* sink, IDispatch* dispatch, DISPID* cached,
                            VARIANT first, VARIANT fourth, VARIANT second, VARIANT third,
                            VARIANT fifth, VARIANT sixth);

// Calls `sink`->OnWriteComplete with the two values when a sink is given,
// else Invokes "OnWriteComplete" on `dispatch` (locale
// LOCALE_SYSTEM_DEFAULT; the DISPID from `cached` when given, else looked
// up). The target receives the values in the order given. E_INVALIDARG
// without a sink when there is no dispatch object or no DISPID.
HRESULT IVar2_OnWriteComplete(IWriteVarAsyncCallback2* sink, IDispatch* dispatch, DISPID* cached,
                              VARIANT first, VARIANT second);
}
