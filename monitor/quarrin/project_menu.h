// The project objects' context menu and details pane, as plain decisions
// that the Qt part (libQuarrinUi.so, ui/) draws: which menu items a project
// enables, and which label and value rows its details show.
//
// A project is described by the Data of its object (children DSN, SERVER,
// HOST, FullPath, UncPath, STATE, TYPE and REDUPARTNER). Names of computers
// and state and type texts compare without regard to case.
//
// No state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace quarrin {

// Menu command identifiers.
inline constexpr UINT kMenuOpen = 40001;
inline constexpr UINT kMenuRemoteCommand = 40002;
inline constexpr UINT kMenuActivate = 40003;
inline constexpr UINT kMenuRemoteActivate = 40004;
inline constexpr UINT kMenuDeactivate = 40005;
inline constexpr UINT kMenuRemoteDeactivate = 40006;
inline constexpr UINT kMenuDetails = 32774;

// Text identifiers of the detail rows' labels and of the project types.
inline constexpr UINT kLabelDsn = 32779;
inline constexpr UINT kLabelServer = 32780;
inline constexpr UINT kLabelFullPath = 32781;
inline constexpr UINT kLabelUncPath = 32782;
inline constexpr UINT kLabelHost = 32784;
inline constexpr UINT kLabelRedundancyPartner = 32785;
inline constexpr UINT kLabelType = 32786;
inline constexpr UINT kTextMultiUser = 32787;
inline constexpr UINT kTextMultiClient = 32788;
inline constexpr UINT kTextStandAlone = 32789;

struct ProjectDetails {
  std::u16string dsn, server, host, full_path, unc_path, state, type, redundancy_partner;
};

// The project's Data text read into `details`; E_FAIL when it is not XML.
HRESULT ParseProjectDetails(const WCHAR* data, ProjectDetails* details);

bool IsThisComputer(const ProjectDetails& details, std::u16string_view computer);
// FullPath for a project served by this computer, else UncPath.
const std::u16string& ProjectPath(const ProjectDetails& details, std::u16string_view computer);

// The menu items that `details` enables on `computer` (the details item
// always). S_OK; S_FALSE for a project type without actions ("Multi Client",
// "Stand alone"); E_INVALIDARG, traced with `fq_name`, for a project without
// SERVER.
HRESULT EnableMenuItems(const ProjectDetails& details, std::u16string_view computer,
                        const WCHAR* fq_name, std::vector<UINT>* enabled);

// Text identifier of the type's display text (an empty type is "Multi
// User"); 0 for other types.
UINT ProjectTypeTextId(std::u16string_view type);

// One row of the details pane: the label text `label_id` right-aligned in
// 100 x 16 at (x, y), the value read-only in 5000 x 16 at (x + 110, y). The
// value is `value`, or the text `value_text_id` when that is not 0.
struct DetailsRow {
  int x = 0;
  int y = 0;
  UINT label_id = 0;
  std::u16string value;
  UINT value_text_id = 0;
};
inline constexpr int kRowLeft = 20;
inline constexpr int kRowTop = 20;
inline constexpr int kRowStep = 18;

// DSN, FullPath, UncPath and TYPE; then, unless the type is "Multi Client",
// SERVER, HOST (only when it is not SERVER) and REDUPARTNER.
std::vector<DetailsRow> DetailsRows(const ProjectDetails& details);

}  // namespace quarrin
