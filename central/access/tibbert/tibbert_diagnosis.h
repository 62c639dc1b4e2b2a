// The link of Tibbert to the diagnosis library: the diagnosis object of the
// module "Tibbert", made at the first trace (never while the library is
// being loaded: the diagnosis factory starts a thread, which must not be
// waited for under the loader's lock) and closed when the library unloads.
// A thread that traces while another one is making the link skips its line.
// Without the diagnosis library nothing is traced.
#pragma once

#include "common/base/diagnosis_base.h"

CDiagnosisBase* TibbertDiagnosis();
// Closes the object and frees the diagnosis library (library unload).
void TibbertDiagnosisClose();
