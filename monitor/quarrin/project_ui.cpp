#include "monitor/quarrin/project_ui.h"

#include <mutex>
#include <string>

#include "monitor/quarrin/ostlin_type.h"
#include "monitor/quarrin/project_manager.h"
#include "monitor/quarrin/project_open.h"
#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/remote_file.h"
#include "monitor/quarrin/scarrow_link.h"
#include "monitor/quarrin/ui/quarrin_ui.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/base/errors.h"
#include "platform/files/find_file.h"
#include "platform/module/library_binding.h"
#include "platform/oleaut/bstr.h"

namespace quarrin {
namespace {

using ShowMessage = HRESULT (*)(uint64_t, uint32_t, uint32_t, const WCHAR* const*, uint32_t,
                                int32_t*);

struct UiLink {
  HRESULT (*showDetails)(uint64_t, const QuarrinUiRow*, uint32_t) = nullptr;
  HRESULT (*trackMenu)(uint64_t, const uint32_t*, uint32_t, uint32_t*) = nullptr;
  HRESULT (*showDetailsDialog)(uint64_t, int32_t*) = nullptr;
  ShowMessage showMessage = nullptr;
  HRESULT (*clickOk)(uint64_t) = nullptr;
  zyl::platform::LibraryBinding binding;
  HRESULT result = E_UNEXPECTED;
};

// Bound once; a failed binding is tried again at the next command.
const UiLink* BindUi(HRESULT* hr) {
  static std::mutex lock;
  static UiLink link;
  std::lock_guard<std::mutex> guard(lock);
  if (link.showDetails == nullptr) {
    const zyl::platform::LibraryEntryPoint entries[] = {
        zyl::platform::RequiredEntry("QuarrinUiShowDetails", &link.showDetails),
        zyl::platform::RequiredEntry("QuarrinUiTrackMenu", &link.trackMenu),
        zyl::platform::RequiredEntry("QuarrinUiShowDetailsDialog", &link.showDetailsDialog),
        zyl::platform::RequiredEntry("QuarrinUiShowMessage", &link.showMessage),
        zyl::platform::RequiredEntry("QuarrinUiClickOk", &link.clickOk),
    };
    link.result =
        link.binding.Bind(u"QuarrinUi.dll", entries, zyl::platform::LibraryPlace::kAsNamed);
    if (FAILED(link.result)) {
      TraceQuarrin().error(u"Quarrin: the user-interface library is not usable: %hs",
                           link.binding.failure().c_str());
    } else {
      link.binding.KeepLoaded();
    }
  }
  *hr = link.result;
  return SUCCEEDED(link.result) ? &link : nullptr;
}

constexpr HRESULT kNotProvided = static_cast<HRESULT>(0x80000032);

// The project's Data read and parsed; `caller` names the reader in the
// discovery library's trace.
HRESULT ReadProjectDetails(const WCHAR* caller, const WCHAR* fq_name, ProjectDetails* details) {
  ScarrowLink scarrow;
  HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  BSTR answer = nullptr;
  hr = scarrow.getObjectDataByFQName(caller, fq_name, &answer);
  const std::u16string data(answer != nullptr ? answer : u"", SysStringLen(answer));
  SysFreeString(answer);
  if (FAILED(hr)) return hr;
  return ParseProjectDetails(data.c_str(), details);
}

// Why a project path cannot be opened, shown to the user; the error as
// HRESULT. S_OK when the path is found.
HRESULT CheckProjectPath(const UiLink& ui, uint64_t owner, const std::u16string& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    return S_OK;
  }
  const DWORD error = GetLastError();
  const std::u16string system_text = SystemErrorText(error);
  UINT caption = 0, text = 0;
  bool warning = false;
  PathErrorMessage(error, &caption, &text, &warning);
  if (warning) {
    TraceProjectMenu().warning(
        u"<Warning><ptszUncPathr>%ls</ptszUncPathr>dwErr(%u)<syserr>%ls</syserr></Warning>",
        path.c_str(), static_cast<unsigned>(error), system_text.c_str());
  } else {
    TraceProjectMenu().error(
        u"<Error><ptszUncPathr>%ls</ptszUncPathr>dwErr(%u)<syserr>%ls</syserr></Error>",
        path.c_str(), static_cast<unsigned>(error), system_text.c_str());
  }
  const std::string digits = std::to_string(error);
  const std::u16string number(digits.begin(), digits.end());
  const WCHAR* insertions[] = {path.c_str(), number.c_str(), system_text.c_str()};
  int32_t answer = 0;
  ui.showMessage(owner, caption, text, insertions, warning ? 1 : 3, &answer);
  return HRESULT_FROM_WIN32(error);
}

HRESULT RunCommand(const UiLink& ui, uint64_t owner, UINT command, const ProjectDetails& details,
                   std::u16string_view computer, const WCHAR* fq_name) {
  switch (command) {
    case kMenuDetails: {
      int32_t answer = 0;
      return ui.showDetailsDialog(owner, &answer);
    }
    case kMenuRemoteCommand:
    case kMenuRemoteActivate:
    case kMenuRemoteDeactivate:
      TraceProjectMenu().warning(
          u"<execContextMenu><Command>%u</Command><FQName>%ls</FQName> is done "
          u"on the project's server</execContextMenu>",
          command, fq_name);
      return kNotProvided;
    case kMenuActivate:
      return SetProjectActive(details.dsn.c_str(), u"Activate");
    case kMenuDeactivate:
      return SetProjectActive(details.dsn.c_str(), u"Deactivate");
    case kMenuOpen:
      return DoOpenProject(owner, ProjectPath(details, computer));
    default:
      return S_OK;
  }
}

}  // namespace

HRESULT RunContextMenu(uint64_t owner, const ProjectDetails& details, HRESULT details_result,
                       std::u16string_view computer, const WCHAR* fq_name,
                       HRESULT* command_result) {
  *command_result = S_OK;
  HRESULT hr = S_OK;
  const UiLink* ui = BindUi(&hr);
  if (ui == nullptr) return hr;
  std::vector<UINT> enabled{kMenuDetails};
  if (SUCCEEDED(details_result)) EnableMenuItems(details, computer, fq_name, &enabled);
  std::vector<uint32_t> ids(enabled.begin(), enabled.end());
  uint32_t chosen = 0;
  hr = ui->trackMenu(owner, ids.data(), static_cast<uint32_t>(ids.size()), &chosen);
  if (FAILED(hr)) {
    TraceProjectMenu().error(u"TrackPopupMenu() returns 0. hr(0x%x)", static_cast<unsigned>(hr));
    return hr;
  }
  if (chosen != 0) *command_result = RunCommand(*ui, owner, chosen, details, computer, fq_name);
  return S_OK;
}

HRESULT ShowContextMenu(uint64_t owner, const WCHAR* fq_name) {
  ProjectDetails details;
  const HRESULT read =
      ReadProjectDetails(u"CProjectContextMenu::getProjectDetails()", fq_name, &details);
  HRESULT command_result = S_OK;
  return RunContextMenu(owner, details, read, LocalComputerName(), fq_name, &command_result);
}

HRESULT ShowDetailsRows(uint64_t window, const std::vector<DetailsRow>& rows) {
  HRESULT hr = S_OK;
  const UiLink* ui = BindUi(&hr);
  if (ui == nullptr) return hr;
  std::vector<QuarrinUiRow> plain;
  plain.reserve(rows.size());
  for (const DetailsRow& row : rows)
    plain.push_back({row.x, row.y, row.label_id, row.value.c_str(), row.value_text_id});
  return ui->showDetails(window, plain.data(), static_cast<uint32_t>(plain.size()));
}

HRESULT ShowProjectDetails(uint64_t window, const WCHAR* fq_name) {
  ProjectDetails details;
  const HRESULT hr =
      ReadProjectDetails(u"CProjectContextMenu::showProjectDetails()", fq_name, &details);
  if (FAILED(hr)) return hr;
  return ShowDetailsRows(window, DetailsRows(details));
}

HRESULT OpenProject(uint64_t owner, const std::u16string& path, bool inside_explorer) {
  HRESULT hr = S_OK;
  const UiLink* ui = BindUi(&hr);
  if (ui == nullptr) return hr;
  if (!IsListedProjectPath(path)) {
    TraceProjectMenu().error(
        u"<DoOpenProject><Path>%ls</Path>is no path of the project list"
        u"</DoOpenProject>",
        path.c_str());
    return E_ACCESSDENIED;
  }
  hr = CheckProjectPath(*ui, owner, path);
  if (FAILED(hr)) return hr;
  if (inside_explorer) {
    hr = ui->clickOk(owner);
    if (FAILED(hr))
      TraceProjectMenu().error(u"CProjectContextMenu::SimulateClickOnOKButton() failed!");
    return hr;
  }
  CloseCurrentProject(u"CProjectContextMenu::DoOpenProject()");
  if (ExplorerWindowExists()) {
    const std::u16string request =
        u"<LoadProject><Path>" + escapeXmlText(path) + u"</Path></LoadProject>";
    BSTR reply = nullptr;
    hr = ProjectManagerCommand(request.c_str(), &reply);
    SysFreeString(reply);
    return hr;
  }
  return StartProjectExplorer(path);
}

HRESULT DoOpenProject(uint64_t owner, const std::u16string& path) {
  return OpenProject(owner, path, IsInsideProjectExplorer());
}

}  // namespace quarrin
