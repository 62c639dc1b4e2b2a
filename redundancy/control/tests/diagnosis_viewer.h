// The diagnosis viewer of the redundancy control as the tests play it:
// TestViewer owns the viewer's objects ("Global\Tandrel:DiagData",
// "Global\Tandrel:DiagAppStarted") in the current instance and takes the
// service's documents through its handshake objects; ParseStateDocument
// reads a state document (type 2) with libxml2 into plain strings.
// Header-only; the binary links libxml2. One thread uses a TestViewer.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"

namespace tandrel_test {

// The value elements in the order the document gives them.
// clang-format off
inline const std::vector<std::string> kStateDocumentOrder = {
    "State", "PartnerState", "ExternalState", "Preference", "Validation", "PartnerValidation",
    "NumberOfMultiClients", "NumberOfCOMClients", "NumberOfAS", "NumberOfPartnerAS",
    "NumberOfASProvider", "NumberOfPartnerASProvider", "PartnerClientID", "PartnerServerID",
    "Client2PState", "Server2PState", "SerialConnected", "SecondaryLANConnected", "Stable",
    "ASStable", "PrefCertainty", "Frequency", "ASFrequency", "UptimeLeft", "Enabled",
    "OstlinRunning", "BrewmarkRunning", "WayfoldRunning", "FAULTPostPoned",
    "FAULTPostPonedPartner", "OstlinNeedsSynchronization", "OstlinIsSynchronized",
    "BrewmarkNeedsSynchronization", "BrewmarkIsSynchronized", "WayfoldNeedsSynchronization",
    "WayfoldIsSynchronized"};
// clang-format on

// A state document as libxml2 read it.
struct StateDocument {
  std::vector<std::string> order;             // the value elements, in document order
  std::map<std::string, std::string> values;  // their texts
  std::vector<std::map<std::string, std::string>> applications;   // CFireInstance attributes
  std::vector<std::map<std::string, std::string>> multi_clients;  // Multiclient attributes
};

inline std::string XmlText(const xmlChar* text) {
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

inline std::vector<std::map<std::string, std::string>> Items(xmlNodePtr list, const char* name) {
  std::vector<std::map<std::string, std::string>> items;
  for (xmlNodePtr item = list->children; item != nullptr; item = item->next) {
    if (item->type != XML_ELEMENT_NODE) continue;
    std::map<std::string, std::string> attributes;
    attributes["element"] = XmlText(item->name);
    for (xmlAttrPtr a = item->properties; a != nullptr; a = a->next) {
      xmlChar* value = xmlGetProp(item, a->name);
      attributes[XmlText(a->name)] = XmlText(value);
      xmlFree(value);
    }
    EXPECT_EQ(attributes["element"], name);
    items.push_back(std::move(attributes));
  }
  return items;
}

// Null when the text is no well-formed state document.
inline std::optional<StateDocument> ParseStateDocument(const std::u16string& document) {
  const std::string utf8 = zyl::platform::Utf16ToUtf8Lossy(document);
  xmlDocPtr doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), "state.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return std::nullopt;
  std::optional<StateDocument> out;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlChar* type = xmlGetProp(root, reinterpret_cast<const xmlChar*>("type"));
  if (XmlText(root->name) == "Data" && XmlText(type) == "2") {
    out.emplace();
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      const std::string name = XmlText(child->name);
      if (name == "CFireInstances") {
        out->applications = Items(child, "CFireInstance");
      } else if (name == "MultiClients") {
        out->multi_clients = Items(child, "Multiclient");
      } else {
        xmlChar* text = xmlNodeGetContent(child);
        out->order.push_back(name);
        out->values[name] = XmlText(text);
        xmlFree(text);
      }
    }
  }
  xmlFree(type);
  xmlFreeDoc(doc);
  return out;
}

class TestViewer {
 public:
  TestViewer() = default;
  ~TestViewer() { Close(); }
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // The viewer's own objects, then the service's handshake objects; false
  // when one is missing.
  bool Open() {
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  kMappingChars * 2, u"Global\\Tandrel:DiagData");
    started_ = CreateEventW(nullptr, TRUE, TRUE, u"Global\\Tandrel:DiagAppStarted");
    ready_ =
        OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagReadyForUpdate");
    update_ = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagUpdateAvailable");
    sync_ = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagSync");
    return mapping_ && started_ && ready_ && update_ && sync_;
  }
  void Close() {
    for (HANDLE* h : {&mapping_, &started_, &ready_, &update_, &sync_}) {
      if (*h != nullptr) CloseHandle(*h);
      *h = nullptr;
    }
  }
  // The next document of any type (empty when none came in time).
  std::u16string NextDocument(DWORD wait_ms) {
    SetEvent(ready_);
    if (WaitForSingleObject(update_, wait_ms) != WAIT_OBJECT_0) return {};
    if (WaitForSingleObject(sync_, wait_ms) != WAIT_OBJECT_0) return {};
    auto* view = static_cast<const char16_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    std::u16string document;
    if (view != nullptr) document.assign(view, std::char_traits<char16_t>::length(view));
    UnmapViewOfFile(view);
    ReleaseMutex(sync_);
    return document;
  }
  // The first state document for which `wanted` holds, within `wait`;
  // every state document on the way must parse. `last` gets the text of
  // the last one seen.
  std::optional<StateDocument> StateDocumentWhere(
      const std::function<bool(const StateDocument&)>& wanted, std::chrono::milliseconds wait,
      std::string* last) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      const std::u16string document = NextDocument(5000);
      if (document.find(u"<Data type=\"2\">") == std::u16string::npos) continue;
      *last = zyl::platform::Utf16ToUtf8Lossy(document);
      std::optional<StateDocument> parsed = ParseStateDocument(document);
      EXPECT_TRUE(parsed.has_value()) << "not well-formed:\n" << *last;
      if (!parsed) return std::nullopt;
      if (wanted(*parsed)) return parsed;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kMappingChars = 32768;
  HANDLE mapping_ = nullptr, started_ = nullptr, ready_ = nullptr, update_ = nullptr,
         sync_ = nullptr;
};

}  // namespace tandrel_test
