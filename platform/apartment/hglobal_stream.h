// IStream over an HGLOBAL memory block: CreateStreamOnHGlobal and
// GetHGlobalFromStream.
//
// The stream's size is its logical end; writing past it grows the block
// (GlobalReAlloc), so the block must be movable (GMEM_MOVEABLE) or created
// by the stream. Clones share the block and the size but keep their own
// position. With fDeleteOnRelease the block is freed when the last stream
// over it is released; otherwise it belongs to the caller, who must not
// free it while streams use it.
//
// Threads: a stream object may be used from any thread (one mutex per block
// serialises all streams over it), so it can be handed between apartments
// as the thread-marshalling functions do.
//
// Differences from Windows: Commit and Revert do nothing and succeed (there
// is no transacted mode); LockRegion/UnlockRegion answer
// STG_E_INVALIDFUNCTION; Stat reports no name and zero times.
#pragma once

#include "platform/com/object_interfaces.h"

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm);
// E_INVALIDARG for a stream not made by CreateStreamOnHGlobal.
HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal);
