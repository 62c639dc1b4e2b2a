// The shapes in which the distribution data hands out lists and tables:
// a list is a VARIANT of VT_ARRAY|VT_BSTR holding a one-dimensional array
// (lower bound 0); a table of k columns is a VARIANT of VT_ARRAY|VT_VARIANT
// holding a two-dimensional array of n rows and k columns (lower bounds 0),
// the element of row i and column c at position i + c * n of its data, each
// a VT_BSTR. The VARIANT receives the array (the caller owns it).
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

struct VARIANT;

// E_OUTOFMEMORY when the array cannot be made (the VARIANT is untouched).
HRESULT MakeDistList(const std::vector<std::u16string>& items, VARIANT* out);
// `rows` holds n rows of `columns` texts each.
HRESULT MakeDistTable(const std::vector<std::vector<std::u16string>>& rows, size_t columns, VARIANT* out);
