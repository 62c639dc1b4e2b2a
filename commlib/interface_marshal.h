// Passing interface pointers between threads and apartments: through a
// stream, through a movable global memory block, and to the multithreaded
// apartment. C linkage; no state; any thread in an apartment.
#pragma once

#include "platform/apartment/hglobal_stream.h"
#include "platform/apartment/marshal.h"
#include "platform/base/types.h"

extern "C" {

// A proxy of `object` valid in the multithreaded apartment: the object is
// marshalled here and unmarshalled on a worker thread that joins the MTA;
// the caller waits for that thread. The proxy stays connected after the
// worker has left the MTA again.
// E_POINTER for a null out pointer, E_FAIL when no thread can be started,
// else the marshalling or unmarshalling result.
HRESULT QvCreateMTAInterface(IUnknown* object, REFIID iid, void** out);

// CoUnmarshalInterface from `stream`; on success the stream is set back to
// position 0 so that (table-marshalled) data can be unmarshalled again.
// E_POINTER for a null stream or out pointer.
HRESULT QvUnmarshalInterface(IStream* stream, REFIID iid, void** out);

// Marshals `object` table-strong with the standard marshaler into a new
// movable global memory block, which the caller owns (GlobalFree, after
// QvUnmarshalInterfaceFromHGlobal gave the reference up). On failure the
// block is freed and `*out` is null.
HRESULT QvMarshalInterThreadInterfaceInHGlobal(REFIID iid, IUnknown* object, HGLOBAL* out);

// Unmarshals the interface from a block made by
// QvMarshalInterThreadInterfaceInHGlobal and releases the block's marshal
// data (the table-strong reference); the block itself stays the caller's.
// The result is that of the unmarshalling.
HRESULT QvUnmarshalInterfaceFromHGlobal(HGLOBAL block, REFIID iid, void** out);
}
