#include "monitor/quarrin/project_open.h"

#include <vector>

#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/format_message.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/module/module.h"
#include "platform/thread/process.h"

namespace quarrin {
namespace {

constexpr DWORD kSystemTextChars = 1023;
constexpr DWORD kProgramPathChars = 4096;

}  // namespace

void PathErrorMessage(DWORD error, UINT* caption, UINT* text, bool* warning) {
  *warning = error == ERROR_ACCESS_DENIED || error == ERROR_LOGON_FAILURE;
  *caption = *warning || error == ERROR_BAD_NETPATH ? kCaptionPathUnreachable : kCaptionPathError;
  *text = *warning ? kTextPathRefused : kTextPathError;
}

std::u16string SystemErrorText(DWORD error) {
  std::vector<WCHAR> buffer(kSystemTextChars + 1);
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, buffer.data(), kSystemTextChars, nullptr);
  std::u16string text(buffer.data(), n);
  const size_t end = text.find_first_of(u"\r\n");
  if (end != std::u16string::npos) text.resize(end);
  return text;
}

bool IsProjectExplorerProgram(std::u16string_view program_path) {
  const size_t slash = program_path.find_last_of(u"/\\");
  const std::u16string name(
      program_path.substr(slash == std::u16string_view::npos ? 0 : slash + 1));
  return namesEqual(name, u"OstlinExplorer", true) || namesEqual(name, kExplorerProgram, true);
}

bool IsInsideProjectExplorer() {
  std::vector<WCHAR> path(kProgramPathChars);
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), kProgramPathChars);
  return n > 0 && n < kProgramPathChars &&
         IsProjectExplorerProgram(std::u16string_view(path.data(), n));
}

bool ExplorerWindowExists() {
  HANDLE window = OpenEventW(SYNCHRONIZE, FALSE, kExplorerWindowEvent);
  if (window == nullptr) return false;
  CloseHandle(window);
  return true;
}

std::u16string QuotedArgument(std::u16string_view argument) {
  std::u16string quoted(1, u'"');
  size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others
    // stay as they are.
    quoted.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    quoted += c;
    backslashes = 0;
  }
  quoted.append(2 * backslashes, u'\\');  // before the closing quote
  quoted += u'"';
  return quoted;
}

HRESULT StartProjectExplorer(const std::u16string& path) {
  std::u16string command_line = std::u16string(kExplorerProgram) + u" " + QuotedArgument(path);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &started)) {
    TraceProjectMenu().error(
        u"<DoOpenProject><Path>%ls</Path>the project explorer cannot be "
        u"started: %u</DoOpenProject>",
        path.c_str(), static_cast<unsigned>(GetLastError()));
    return E_FAIL;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return S_OK;
}

}  // namespace quarrin
