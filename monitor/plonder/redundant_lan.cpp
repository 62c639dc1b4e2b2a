#include "monitor/plonder/redundant_lan.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/registry/registry_api.h"

namespace plonder {
namespace {

constexpr const WCHAR* kKey =
    u"Software\\Wow6432Node\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan";
constexpr DWORD kMaxText = 255;
constexpr DWORD kPollMs = 100;

// The first element of that name in document order, or null.
const xmlNode* FindElement(const xmlNode* node, const char* name) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE &&
        xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0)
      return node;
    if (const xmlNode* found = FindElement(node->children, name)) return found;
  }
  return nullptr;
}

// The element's text when it exists.
bool ElementText(const xmlDoc* doc, const char* name, std::u16string* text) {
  const xmlNode* element = FindElement(xmlDocGetRootElement(const_cast<xmlDoc*>(doc)), name);
  if (element == nullptr) return false;
  xmlChar* content = xmlNodeGetContent(element);
  *text = content != nullptr
              ? zyl::platform::Utf8ToUtf16Lossy(reinterpret_cast<const char*>(content))
              : u"";
  xmlFree(content);
  return true;
}

}  // namespace

HRESULT StoreRedundancySettings(const WCHAR* xml) {
  if (xml == nullptr) return E_INVALIDARG;
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  const std::string text = zyl::platform::Utf16ToUtf8Lossy(xml);
  // No network access and no entity expansion: the text comes from outside.
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  HRESULT hr = S_OK;
  std::u16string serial_port, lan_mac, bus_mac;
  ElementText(doc, "SerialPort", &serial_port);
  ElementText(doc, "AnlagenBusLanMac", &bus_mac);
  if (ElementText(doc, "SecondaryLanMac", &lan_mac)) {
    const LSTATUS status =
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, u"MAC", REG_SZ, lan_mac.c_str(),
                        static_cast<DWORD>((lan_mac.size() + 1) * sizeof(WCHAR)));
    hr = status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }
  xmlFreeDoc(doc);
  if (HANDLE changed = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\RC-Settings-Change")) {
    SetEvent(changed);
    CloseHandle(changed);
  }
  return hr;
}

HRESULT ReadRedundantLanText(const WCHAR* name, std::u16string* text) {
  WCHAR buffer[kMaxText + 1] = {};
  DWORD size = sizeof buffer;
  const LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  buffer[kMaxText] = 0;
  text->assign(buffer);
  return S_OK;
}

HRESULT WaitForPartnerIP(DWORD limit_ms, std::u16string* text) {
  const DWORD start = GetTickCount();
  for (;;) {
    std::u16string value;
    HRESULT hr = ReadRedundantLanText(u"PartnerIP", &value);
    if (SUCCEEDED(hr) && !value.empty()) {
      *text = value;
      return S_OK;
    }
    if (SUCCEEDED(hr)) hr = E_FAIL;
    // Unsigned difference: right across the tick count's wrap-around.
    if (GetTickCount() - start >= limit_ms) return hr;
    Sleep(kPollMs);
  }
}

}  // namespace plonder
