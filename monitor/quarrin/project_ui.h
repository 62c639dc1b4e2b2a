// The project objects' user-interface commands of the type server
// ("ShowObjectDetails"), drawn by the Qt part libQuarrinUi.so. That library
// is bound on the first such command and stays loaded for the life of the
// process (Qt cannot be unloaded safely); the agent never sends these
// commands, so it never loads Qt.
//
// Threads: the calling program's Qt user-interface thread.
#pragma once

#include <cstdint>
#include <vector>

#include "monitor/quarrin/project_menu.h"
#include "platform/base/types.h"

namespace quarrin {

// Adds `rows` into the widget whose native id is `window`; the Qt part's
// result, or its binding failure (traced) when it cannot be loaded.
HRESULT ShowDetailsRows(uint64_t window, const std::vector<DetailsRow>& rows);

// The details of the project object `fq_name` (its Data read from the
// discovery library) into the widget `window`; the lookup's failure, E_FAIL
// for Data that is not XML, else ShowDetailsRows's result.
HRESULT ShowProjectDetails(uint64_t window, const WCHAR* fq_name);

}  // namespace quarrin
