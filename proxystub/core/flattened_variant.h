// The flattened VARIANT encoding: a VARIANT as a self-describing byte
// sequence inside a call telegram (little endian, no padding): a 2-byte
// type word, then a body by type (strings as a character count and UTF-16
// characters, interface pointers as a 4-byte flag and a 16-byte object key
// that the work object translates, by-reference values as the value behind
// the reference, arrays as a header and their elements). Two forms differ
// in the array header: the single-bound form carries the element count and
// the lower bound (a multi-dimensional array travels whole, flattened to one
// dimension), the multi-bound form every dimension's bounds.
//
// What never travels: values that are addresses in the sender's process.
// Arrays whose elements are pointers or records, and VARIANTs that are both
// array and by-reference, are refused (the writer fails the value).
//
// Reading trusts nothing: every count and bound is checked against the
// bytes that remain and the wire limit before anything is allocated, the
// nesting of VARIANTs is bounded, and a failed value leaves the VARIANT
// empty with everything read so far freed. By-reference values point into
// storage of the holder the caller gives (without one, the reference is
// null and the bytes are passed over).
//
// Threads: plain functions; interface keys go through the work object.
#pragma once

#include <string>

#include "platform/oleaut/variant.h"
#include "platform/remoting/wire.h"

namespace zyl::ferrox {

class CProxyStubWorkBase;
class VariantHolder;

using WireWriter = platform::remoting::Writer;
using WireReader = platform::remoting::Reader;

// 1 for success, 0 for a value that cannot be written (nothing of it is
// then in the writer's buffer).
int FlattenVariant(const VARIANT* v, WireWriter* w, CProxyStubWorkBase* work);
int FlattenVariantMulti(const VARIANT* v, WireWriter* w, CProxyStubWorkBase* work);
// `out` must be empty or initialised (it is not cleared); on failure it is
// left empty. The reply flag is kept for the callers' bookkeeping.
int UnflattenVariant(WireReader* r, VARIANT* out, CProxyStubWorkBase* work, bool reply,
                     VariantHolder* holder);
int UnflattenVariantMulti(WireReader* r, VARIANT* out, CProxyStubWorkBase* work, bool reply,
                          VariantHolder* holder);
// Exact byte counts of the writers; -1 for a value they refuse.
int FlattenedVariantSize(const VARIANT* v);
int FlattenedVariantSizeMulti(const VARIANT* v);

}  // namespace zyl::ferrox
