#include "monitor/quarrin/project_ui.h"

#include <mutex>

#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/scarrow_link.h"
#include "monitor/quarrin/ui/quarrin_ui.h"
#include "platform/base/errors.h"
#include "platform/module/library_binding.h"
#include "platform/oleaut/bstr.h"

namespace quarrin {
namespace {

struct UiLink {
  HRESULT (*showDetails)(uint64_t, const QuarrinUiRow*, uint32_t) = nullptr;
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
    };
    link.result = link.binding.Bind(u"QuarrinUi.dll", entries, zyl::platform::LibraryPlace::kAsNamed);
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

}  // namespace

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
  ScarrowLink scarrow;
  HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  BSTR answer = nullptr;
  hr = scarrow.getObjectDataByFQName(u"CProjectContextMenu::showProjectDetails()", fq_name,
                                     &answer);
  const std::u16string data(answer != nullptr ? answer : u"", SysStringLen(answer));
  SysFreeString(answer);
  if (FAILED(hr)) return hr;
  ProjectDetails details;
  hr = ParseProjectDetails(data.c_str(), &details);
  if (FAILED(hr)) return hr;
  return ShowDetailsRows(window, DetailsRows(details));
}

}  // namespace quarrin
