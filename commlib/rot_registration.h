// RegisterInROT / UnregisterInROT: an object in the running-object table of
// the instance under the item moniker "!" + name, and the revocation of that
// registration (see platform/remoting/running_object_table.h).
//
// RegisterInROT sets *cookie to 0 first, then makes the moniker, gets the
// table, asks whether the moniker is running (only a failure of the question
// stops it) and registers the object with flags 0. Any success of the
// registration, including the table's report of a duplicate name, gives S_OK
// with the new cookie; otherwise the first failing HRESULT is returned
// (E_POINTER for a null cookie pointer, E_INVALIDARG for a null name or
// object). UnregisterInROT revokes the cookie and returns S_OK or the failure.
#pragma once

#include "platform/base/types.h"
#include "platform/base/unknown.h"

extern "C" {
HRESULT RegisterInROT(LPCWSTR name, IUnknown* object, DWORD* cookie);
HRESULT UnregisterInROT(DWORD cookie);
}
