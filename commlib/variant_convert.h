// VariantChangeType that also converts to and from SAFEARRAYs. C linkage; no
// state, any thread.
#pragma once

#include "platform/base/types.h"
#include "platform/oleaut/variant.h"

extern "C" {

// Converts `source` to type `vt` into `dest` (`dest` and `source` may be the
// same VARIANT):
//  - neither `vt` nor the source is an array: VariantChangeType;
//  - array to array: an array of the new element type with the source's
//    dimensions and bounds, each element converted with `flags`;
//  - scalar to array: a one-element array (lower bound 0) holding the value
//    converted to the element type;
//  - array to scalar: the array must hold exactly one element, which is
//    converted (else DISP_E_TYPEMISMATCH).
// On failure `dest` is left unchanged (except on the plain VariantChangeType
// path, which behaves as that function).
HRESULT QvVariantChangeType(VARIANT* dest, const VARIANT* source, USHORT flags, VARTYPE vt);
}
