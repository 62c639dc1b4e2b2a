// The Qt part of the project objects' user interface (libQuarrinUi.so),
// loaded by the remote-services library on its first user-interface command
// and bound by name ("QuarrinUi.dll"); the agent never loads it. Plain C
// entry points: no Qt type crosses them.
//
// Windows are named by id: the native id of a QWidget (QWidget::winId()) of
// the calling program, which must run a QApplication on the calling thread.
//
// Texts: the label and type texts by their identifiers, English, through
// the Qt translations of context "Quarrin" (a translator installed by the
// program changes them).
#pragma once

#include <cstdint>

#include "platform/base/types.h"

#define QUARRIN_UI_API extern "C" __attribute__((visibility("default")))

// One details row (see DetailsRow in monitor/quarrin/project_menu.h).
struct QuarrinUiRow {
  int32_t x;
  int32_t y;
  uint32_t label_id;
  const WCHAR* value;  // used when value_text_id is 0
  uint32_t value_text_id;
};

// Adds a label and a read-only value per row into the widget `parent_id`:
// the label right-aligned, 100 x 16 at (x, y), object name "-<label id>";
// the value 5000 x 16 at (x + 110, y), object name "<label id>". S_OK;
// E_UNEXPECTED without a QApplication; E_INVALIDARG when no widget has the id
// or rows is null with a count.
QUARRIN_UI_API HRESULT QuarrinUiShowDetails(uint64_t parent_id, const QuarrinUiRow* rows,
                                            uint32_t count);

// Shows the project menu at the cursor, owned by the widget `owner_id` (0:
// none), with the items in `enabled` enabled and the others grayed, and
// waits for the user. *chosen receives the chosen command identifier, 0
// when the menu was dismissed. S_OK; E_UNEXPECTED without a QApplication;
// E_INVALIDARG for an owner id that names no widget or a null `chosen`.
QUARRIN_UI_API HRESULT QuarrinUiTrackMenu(uint64_t owner_id, const uint32_t* enabled,
                                          uint32_t count, uint32_t* chosen);

// The modal details dialog (OK and Cancel) owned by `owner_id` (0: none);
// *answer 1 for OK, 0 for Cancel. Results as QuarrinUiTrackMenu.
QUARRIN_UI_API HRESULT QuarrinUiShowDetailsDialog(uint64_t owner_id, int32_t* answer);

// A modal message box with the error icon owned by `owner_id` (0: none):
// caption `caption_id`, text `text_id` with its insertions %1, %2, ...
// replaced by `insertions` (shown as plain text); a text that does not
// exist gives the caption "Error" and the text "Cannot find string in
// resource dll.". *answer the button pressed (1 for OK). Results as
// QuarrinUiTrackMenu.
QUARRIN_UI_API HRESULT QuarrinUiShowMessage(uint64_t owner_id, uint32_t caption_id,
                                            uint32_t text_id, const WCHAR* const* insertions,
                                            uint32_t count, int32_t* answer);

// Clicks the OK button of the dialog that hosts the widget `owner_id`:
// from the owner up through at most seven parents, never beyond its own
// top-level window, the first level with an enabled OK button among its
// children (a QDialogButtonBox's Ok or a button named "1") gets a click
// posted to its event queue. S_OK; E_FAIL when there is none; E_UNEXPECTED
// without a QApplication; E_INVALIDARG for an id that names no widget.
QUARRIN_UI_API HRESULT QuarrinUiClickOk(uint64_t owner_id);

// The text of identifier `id` into `buffer` of `size` characters (cut);
// the length, 0 for an unknown identifier.
QUARRIN_UI_API uint32_t QuarrinUiText(uint32_t id, WCHAR* buffer, uint32_t size);
