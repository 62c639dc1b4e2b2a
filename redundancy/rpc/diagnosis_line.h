// One formatted trace line of the redundancy programs into their diagnosis
// object: type 4 (information) lines of a level, at most 1023 characters,
// written only when the object would let them pass.
#pragma once

#include <cstdarg>

#include "platform/base/types.h"

class CDiagnosisBase;

void VTraceDiagnosisLine(CDiagnosisBase* diagnosis, DWORD level, const char* format, va_list args);
