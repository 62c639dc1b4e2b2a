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
#include <cstdint>
#include <vector>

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

// Arrays of `n` elements of `element` (kArray parameters): written as the
// count and the elements; read into zeroed memory of n elements, the count
// read checked against `n` (at most n elements; *read gets the count).
HRESULT EncodeArray(Writer* w, RefCodec* refs, const WireType& element, const void* base, std::uint32_t n);
HRESULT DecodeArray(Reader* r, RefCodec* refs, const WireType& element, void* base, std::uint32_t n,
                    std::uint32_t* read);
void FreeArray(const WireType& element, void* base, std::uint32_t n);
// Elements an [out] or [in] array may have: so that a count from a peer
// cannot make the receiver allocate without bound.
inline constexpr std::uint32_t kMaxArrayBytes = kMaxFrameBody;

// The arguments of IDispatch::Invoke. The caller's side writes them
// (EncodeValue); the callee's side reads them into its own storage, where
// each by-reference argument points into a holder of its own (DecodeValue,
// freed with FreeValue), and after the call writes the by-reference values
// back (EncodeDispParamsBack); the caller's side reads those into
// temporaries (DecodeDispParamsBack) and, once the whole answer has been
// read, puts them where its arguments point (CommitDispParamsBack,
// replacing and freeing the old values) or frees them (VariantClear each).
HRESULT EncodeDispParamsBack(Writer* w, RefCodec* refs, const DISPPARAMS* params);
HRESULT DecodeDispParamsBack(Reader* r, RefCodec* refs, const DISPPARAMS* caller,
                             std::vector<VARIANT>* values);
void CommitDispParamsBack(const DISPPARAMS* caller, std::vector<VARIANT>* values);

}  // namespace zyl::platform::remoting
