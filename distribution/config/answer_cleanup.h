// How the distribution configuration cleans up the service's answers: the
// empty table in place of "nothing there", and this computer's name in
// place of "localhost". Pure functions over the caller's values.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/oleaut/variant.h"

namespace zyl::mirrick {

// Clears `out` and gives it a two-dimensional VARIANT array with no
// elements. E_OUTOFMEMORY when it cannot be made.
HRESULT EmptyTable(VARIANT* out);

// True for "localhost" in any case.
bool IsLocalhost(BSTR text);

// In a VT_ARRAY|VT_VARIANT value: the BSTR elements (i, 1) of a
// two-dimensional array, or every element of a one-dimensional one, that
// are "localhost" become `computer`. Other values stay as they are.
void ReplaceLocalhostInArray(VARIANT* value, const std::u16string& computer);

}  // namespace zyl::mirrick
