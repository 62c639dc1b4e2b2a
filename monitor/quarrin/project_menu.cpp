#include "monitor/quarrin/project_menu.h"

#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/base/errors.h"

namespace quarrin {
namespace {

bool Is(std::u16string_view text, std::u16string_view name) { return namesEqual(text, name, true); }

bool IsRunTime(std::u16string_view state) {
  return Is(state, u"Run Time") || Is(state, u"RunTime") || Is(state, u"RT");
}

bool IsConfiguration(std::u16string_view state) {
  return Is(state, u"Configuration") || Is(state, u"CS");
}

}  // namespace

HRESULT ParseProjectDetails(const WCHAR* data, ProjectDetails* details) {
  CXmlElement root;
  if (!root.parse(data)) return E_FAIL;
  details->dsn = root.getSubText(u"DSN");
  details->server = root.getSubText(u"SERVER");
  details->host = root.getSubText(u"HOST");
  details->full_path = root.getSubText(u"FullPath");
  details->unc_path = root.getSubText(u"UncPath");
  details->state = root.getSubText(u"STATE");
  details->type = root.getSubText(u"TYPE");
  details->redundancy_partner = root.getSubText(u"REDUPARTNER");
  return S_OK;
}

bool IsThisComputer(const ProjectDetails& details, std::u16string_view computer) {
  return Is(details.server, computer);
}

const std::u16string& ProjectPath(const ProjectDetails& details, std::u16string_view computer) {
  return IsThisComputer(details, computer) ? details.full_path : details.unc_path;
}

HRESULT EnableMenuItems(const ProjectDetails& details, std::u16string_view computer,
                        const WCHAR* fq_name, std::vector<UINT>* enabled) {
  enabled->assign({kMenuDetails});
  if (details.server.empty()) {
    TraceProjectMenu().error(
        u"<enableMenuItems>Invalid Project.<FQName>%ls</FQName></enableMenuItems>",
        fq_name != nullptr ? fq_name : u"");
    return E_INVALIDARG;
  }
  if (Is(details.type, u"Multi Client") || Is(details.type, u"Stand alone")) return S_FALSE;
  const bool local = IsThisComputer(details, computer);
  if (IsRunTime(details.state)) {
    if (local) {
      enabled->push_back(kMenuDeactivate);
    } else {
      enabled->insert(enabled->end(), {kMenuRemoteDeactivate, kMenuRemoteCommand});
    }
  } else if (IsConfiguration(details.state)) {
    if (local) {
      enabled->push_back(kMenuActivate);
    } else {
      enabled->insert(enabled->end(), {kMenuRemoteActivate, kMenuRemoteCommand});
    }
  } else {
    enabled->push_back(kMenuOpen);
  }
  return S_OK;
}

UINT ProjectTypeTextId(std::u16string_view type) {
  if (type.empty() || Is(type, u"Multi User")) return kTextMultiUser;
  if (Is(type, u"Multi Client")) return kTextMultiClient;
  if (Is(type, u"Stand alone")) return kTextStandAlone;
  return 0;
}

std::vector<DetailsRow> DetailsRows(const ProjectDetails& details) {
  std::vector<DetailsRow> rows;
  const auto add = [&](UINT label, const std::u16string& value, UINT value_text = 0) {
    DetailsRow row;
    row.x = kRowLeft;
    row.y = kRowTop + kRowStep * static_cast<int>(rows.size());
    row.label_id = label;
    row.value = value;
    row.value_text_id = value_text;
    rows.push_back(std::move(row));
  };
  add(kLabelDsn, details.dsn);
  add(kLabelFullPath, details.full_path);
  add(kLabelUncPath, details.unc_path);
  const UINT type_text = ProjectTypeTextId(details.type);
  // A type without a display text shows an empty value.
  add(kLabelType, {}, type_text);
  if (type_text == kTextMultiClient) return rows;
  add(kLabelServer, details.server);
  if (!Is(details.host, details.server)) add(kLabelHost, details.host);
  add(kLabelRedundancyPartner, details.redundancy_partner);
  return rows;
}

}  // namespace quarrin
