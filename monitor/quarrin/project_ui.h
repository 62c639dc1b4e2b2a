// The project objects' user-interface commands of the type server
// ("ShowObjectDetails", "ShowContextMenu"), drawn by the Qt part libQuarrinUi.so. That library
// is bound on the first such command and stays loaded for the life of the
// process (Qt cannot be unloaded safely); the agent never sends these
// commands, so it never loads Qt.
//
// Threads: the calling program's Qt user-interface thread.
#pragma once

#include <cstdint>
#include <string>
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

// The context menu of the project `fq_name` at the cursor, owned by the
// widget `owner` (0: none), and the chosen command run: the details dialog;
// activating or deactivating through the project manager; for the items of
// a project on another computer nothing (0x80000032, traced); opening with
// DoOpenProject and the project's path. The result is S_OK once the menu was shown (a
// project whose data cannot be read gets a menu with the details item
// only), else the binding failure of the Qt part.
HRESULT ShowContextMenu(uint64_t owner, const WCHAR* fq_name);

// Opens the project `path` in the product's project explorer, after checking
// that it is a path of the project list (else E_ACCESSDENIED, traced) and
// that it can be found (else its error, shown to the user in a message box
// owned by `owner`, as HRESULT). Inside the explorer itself the OK button
// of the dialog hosting `owner` is clicked instead (E_FAIL when there is
// none). Otherwise an open project is closed first; then a running
// explorer gets "<LoadProject>" through the project manager (its result),
// else the explorer is started with the path as its one argument.
HRESULT DoOpenProject(uint64_t owner, const std::u16string& path);
// DoOpenProject with the explorer test made by the caller.
HRESULT OpenProject(uint64_t owner, const std::u16string& path, bool inside_explorer);

// The menu for `details` on `computer`, and *command_result the chosen
// command's result (S_OK when none was chosen).
HRESULT RunContextMenu(uint64_t owner, const ProjectDetails& details, HRESULT details_result,
                       std::u16string_view computer, const WCHAR* fq_name, HRESULT* command_result);

}  // namespace quarrin
