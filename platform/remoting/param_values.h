// The parameters of a described method on the wire: how one value of a
// WireType (interface_desc.h) is written, read and freed.
//
// Ownership follows the OLE Automation rules: a decoded value belongs to
// whoever decoded it (BSTRs, VARIANTs, SAFEARRAYs and interface references
// it must free with FreeValue); encoding never takes ownership.
// Threads: plain functions; interface references are written and read in
// the apartment where the pointers are valid.
#pragma once

#include <cstddef>

#include "platform/remoting/interface_desc.h"
#include "platform/remoting/wire.h"

namespace zyl::platform::remoting {

// Bytes a value of `t` takes in memory.
size_t ValueSize(const WireType& t);
// `value` points to the value; `iid` is the IID of an [iid_is] pointer.
HRESULT EncodeValue(Writer* w, RefCodec* refs, const WireType& t, const void* value, const IID* iid);
// Into zeroed memory of ValueSize(t) bytes; left empty on failure.
HRESULT DecodeValue(Reader* r, RefCodec* refs, const WireType& t, void* value, const IID* iid);
// Frees what the value holds and zeroes it.
void FreeValue(const WireType& t, void* value);

}  // namespace zyl::platform::remoting
