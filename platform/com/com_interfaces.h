// Every standard COM and OLE Automation interface that this platform
// declares; what generated IDL headers include.
#pragma once

#include "platform/base/unknown.h"
#include "platform/com/object_interfaces.h"
#include "platform/com/type_lib_interfaces.h"
#include "platform/com/uuid_of.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
