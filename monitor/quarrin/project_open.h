// Opening a project in the product's project explorer (a program of the
// product outside this system): the parts that need no user interface.
// Which message a project path that cannot be found gets, whether this
// process is the explorer, whether the explorer's main window exists, and
// the explorer's start with the project path as its one argument.
//
// The explorer's main window is known on this platform by a named event
// that the explorer holds while its main window exists
// (kExplorerWindowEvent, named after the window's class); there are no
// windows of other processes to look for.
//
// No state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace quarrin {

inline constexpr const WCHAR* kExplorerProgram = u"OstlinExplorer.exe";
inline constexpr const WCHAR* kExplorerWindowEvent = u"Local\\OstlinExplorerFrameWndClass";

// Message texts of a project path that cannot be opened.
inline constexpr UINT kTextPathRefused = 32774;  // insertion: the path
inline constexpr UINT kCaptionPathUnreachable = 32775;
inline constexpr UINT kCaptionPathError = 32776;
inline constexpr UINT kTextPathError = 32778;  // insertions: path, error, system text

// The message of a failed file search: for access refusals (5, 1326)
// caption 32775 and text 32774; for an unreachable network path (53)
// caption 32775 and text 32778; otherwise caption 32776 and text 32778.
// *warning: whether the trace is a warning rather than an error.
void PathErrorMessage(DWORD error, UINT* caption, UINT* text, bool* warning);

// The system text of `error`, at most 1023 characters, cut at the first
// line break.
std::u16string SystemErrorText(DWORD error);

// Whether `program_path` (a process's executable) is the project explorer:
// its file name is "OstlinExplorer" or "OstlinExplorer.exe", in any case.
bool IsProjectExplorerProgram(std::u16string_view program_path);
bool IsInsideProjectExplorer();

bool ExplorerWindowExists();

// `argument` written so that a started program sees it as exactly one
// argument (the command-line rules of platform/thread/command_line.h).
std::u16string QuotedArgument(std::u16string_view argument);

// Starts the explorer with `path` as its single argument; S_OK, or E_FAIL
// (traced) when it cannot be started.
HRESULT StartProjectExplorer(const std::u16string& path);

}  // namespace quarrin
