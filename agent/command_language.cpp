/*
 * Parses a request, looks its root name up in a fixed table, checks the caller's origin against
 * the rights listed there and hands the work to the host. TalkByString runs these steps in order,
 * and the host is not called before the remote-call and rights checks have passed. NewSettings,
 * Internal and FirstChildXml cover the requests whose XML must be taken apart or changed first. A
 * text answer travels as one BSTR, which GiveAnswer passes on or frees.
 */
#include "agent/command_language.h"

#include <string_view>

#include "agent/bstr_text.h"
#include "common/trace_helper.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent {
namespace {

constexpr DWORD kTraceLevel = 0x4000;

enum class Request {
  kObjectList,
  kComputerList,
  kCommand,
  kSinkData,
  kRefresh,
  kNewSettings,
  kReadSecSettings,
  kTraceFilter,
  kInterpretTelegram,
  kMulticast,
  kCentralTrace,
  kResolveShare,
  kInternal,
};

// Who may make a request.
enum Rights : unsigned {
  kUser = 1,    // any local program
  kRemote = 2,  // another computer's built-in command
};

struct RequestEntry {
  const WCHAR* name;
  Request request;
  unsigned rights;  // kLocalAdmin may make every request
};

// Rights of 0 leave a request to kLocalAdmin alone. UBXAdvise and SetSinkFilter share one Request
// value because SetSinkData gets the whole text, root name included.
constexpr RequestEntry kRequests[] = {
    {u"GetObjectList", Request::kObjectList, kUser | kRemote},
    {u"GetComputerList", Request::kComputerList, kUser | kRemote},
    {u"UBXCommand", Request::kCommand, kUser},
    {u"UBXAdvise", Request::kSinkData, kUser},
    {u"SetSinkFilter", Request::kSinkData, kUser},
    {u"Refresh", Request::kRefresh, kUser},
    {u"NewSettings", Request::kNewSettings, 0},
    {u"ReadSecSettings", Request::kReadSecSettings, kUser | kRemote},
    {u"SetTraceFilter", Request::kTraceFilter, kUser},
    {u"interpretTelegram", Request::kInterpretTelegram, 0},
    {u"Multicast", Request::kMulticast, 0},
    {u"CentralTrace", Request::kCentralTrace, kUser},
    {u"ResolveShare", Request::kResolveShare, kUser | kRemote},
    {u"internal", Request::kInternal, 0},
};

// Names must match exactly, case included: "refresh" finds nothing although "Refresh" is listed.
const RequestEntry* FindRequest(const std::u16string& name) {
  for (const RequestEntry& entry : kRequests) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Refresh has rights 1 (kUser), so for kRemote 1 & 2 is 0 and the request is refused;
// GetObjectList has 3 and passes. A value outside the enum reaches the final false and is refused
// as well.
bool Allowed(const RequestEntry& entry, CommandOrigin origin) {
  switch (origin) {
    case CommandOrigin::kLocalAdmin: return true;
    case CommandOrigin::kLocalUser: return (entry.rights & kUser) != 0;
    case CommandOrigin::kRemote: return (entry.rights & kRemote) != 0;
  }
  return false;
}

const WCHAR* OriginText(CommandOrigin origin) {
  switch (origin) {
    case CommandOrigin::kLocalAdmin: return u"local administrator";
    case CommandOrigin::kLocalUser: return u"local user";
    case CommandOrigin::kRemote: return u"remote computer";
  }
  return u"?";
}

std::u16string NodeName(const xml::xmlNode& node) {
  BSTR name = nullptr;
  if (xml::xmlGetNodeName(node, &name) != S_OK) {
    SysFreeString(name);
    return {};
  }
  return TakeBstr(name);
}

// The root is REMOTECALL, or one of its direct child elements is.
bool NamesRemoteCall(const xml::xmlNode& root, const std::u16string& root_name) {
  if (EqualNoCase(root_name.c_str(), u"REMOTECALL")) return true;
  xml::xmlChildList children = xml::xmlChildListOpen(root);
  xml::xmlNode child;
  bool found = false;
  while (!found && xml::xmlChildListNext(&children, &child)) {
    found = xml::xmlGetNodeType(child) == xml::kNodeElement &&
            EqualNoCase(NodeName(child).c_str(), u"REMOTECALL");
  }
  xml::xmlChildListClose(&children);
  return found;
}

// The leading decimal digits of `text`; 0 when it starts otherwise. Stops
// counting once the value passes `cap`.
DWORD LeadingNumber(const std::u16string& text, DWORD cap) {
  DWORD value = 0;
  for (WCHAR c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<DWORD>(c - u'0');
    // Returning inside the loop also bounds the arithmetic: with a cap of 60 the value is at most
    // 60 before a step, so no step goes beyond 609. "75" gives 7, then 75, and returns 60; "12ab"
    // returns 12.
    if (value > cap) return cap;
  }
  return value;
}

// Removes every NewPSK element below `node` that holds anything but "*";
// false when one could not be removed.
bool RemovePassPhrases(const xml::xmlNode& node) {
  LONG index = 0;
  xml::xmlNode child;
  while (xml::xmlGetChildAt(node, index, &child) == S_OK) {
    if (xml::xmlGetNodeType(child) == xml::kNodeElement) {
      if (NodeName(child) == u"NewPSK") {
        BSTR text = nullptr;
        xml::xmlGetText(child, &text);
        // A text that is still null after the read becomes empty, which differs from "*", so that
        // element is removed too.
        if (TakeBstr(text) != u"*") {
          if (xml::xmlRemoveChildAt(node, index) != S_OK) return false;
          // The next sibling has moved to this index, so the index must not advance or that
          // sibling would be skipped.
          continue;
        }
      } else if (!RemovePassPhrases(child)) {
        return false;
      }
    }
    ++index;
  }
  return true;
}

// Takes over the ownership of text: it goes to the caller, or is freed when no answer is wanted. A
// request that produced no text stores null in *answer.
void GiveAnswer(BSTR text, BSTR* answer) {
  if (answer) {
    *answer = text;
  } else {
    SysFreeString(text);
  }
}

}  // namespace

HRESULT CCommandLanguage::TalkByString(const WCHAR* input, BSTR* answer, CommandOrigin origin) {
  xml::xmlNode root;
  if (!input || xml::xmlLoad(input, &root) != S_OK) {
    QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::talkByString - Input not well formed XML");
    return E_INVALIDARG;
  }
  const std::u16string name = NodeName(root);
  // A request that can carry a pass phrase (settings, or a command whose
  // body holds settings) is traced by its name only.
  const bool secret = name == u"NewSettings" || std::u16string_view(input).find(u"NewPSK") != std::u16string_view::npos;
  // Tested before the table lookup and the rights, so a request naming REMOTECALL is refused for
  // every origin, kLocalAdmin included.
  if (NamesRemoteCall(root, name)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::talkByString - DenyRemoteCall: %ls",
                             secret ? name.c_str() : input);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::talkByString - %ls", secret ? name.c_str() : input);

  const RequestEntry* entry = FindRequest(name);
  if (!entry) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::talkByString - Unknown Tag:%ls", name.c_str());
    return E_NOTIMPL;
  }
  if (!Allowed(*entry, origin)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::talkByString - Access denied: %ls from a %ls",
                             name.c_str(), OriginText(origin));
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }

  BSTR text = nullptr;
  HRESULT hr = S_OK;
  switch (entry->request) {
    case Request::kObjectList: hr = m_host->GetObjectList(root, &text); break;
    case Request::kComputerList: hr = m_host->GetComputerList(root, &text); break;
    case Request::kCommand: hr = m_host->RouteCommand(root, input); break;
    case Request::kSinkData: hr = m_host->SetSinkData(input); break;
    case Request::kRefresh: hr = m_host->Refresh(); break;
    case Request::kNewSettings: hr = NewSettings(input); break;
    case Request::kReadSecSettings: hr = m_host->ReadSecSettings(&text); break;
    case Request::kTraceFilter: break;
    case Request::kInterpretTelegram: {
      std::u16string telegram;
      // Without a child the telegram is an empty text, which is not XML.
      hr = FirstChildXml(root, &telegram) == S_OK ? m_host->InterpretTelegram(telegram.c_str())
                                                  : E_INVALIDARG;
      break;
    }
    // Both requests carry their payload as the root's first child. When that cannot be turned into
    // text, FirstChildXml's error is the result and the host is not called.
    case Request::kMulticast:
    case Request::kCentralTrace: {
      std::u16string telegram;
      hr = FirstChildXml(root, &telegram);
      if (hr == S_OK) {
        hr = entry->request == Request::kMulticast ? m_host->Multicast(telegram.c_str())
                                                   : m_host->CentralTrace(telegram.c_str());
      }
      break;
    }
    case Request::kResolveShare:
      hr = m_host->ResolveShare(ChildText(root, u"Host").c_str(), ChildText(root, u"Share").c_str(), &text);
      break;
    case Request::kInternal: hr = Internal(root); break;
  }
  if (SUCCEEDED(hr) && text) {
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::talkByString - Answer:%ls", text);
  }
  // Reached after failed requests too, so a text the host stored before failing is still handed
  // over or freed. The early returns above leave *answer as the caller set it.
  GiveAnswer(text, answer);
  return hr;
}

HRESULT CCommandLanguage::FirstChildXml(const xml::xmlNode& root, std::u16string* xml) {
  xml::xmlNode child;
  const HRESULT hr = xml::xmlGetChildAt(root, 0, &child);
  // A success code other than S_OK also means that there is no child to use, so it becomes E_FAIL.
  // Callers thus get S_OK only together with a non-empty text.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  *xml = XmlOf(child);
  return xml->empty() ? E_FAIL : S_OK;
}

// Loads the text into a tree of its own, so the masking and removing below do not touch the one
// TalkByString holds.
HRESULT CCommandLanguage::NewSettings(const WCHAR* input) {
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(input, &root);
  if (hr != S_OK) return FAILED(hr) ? hr : E_INVALIDARG;
  const DWORD restart = xml::xmlGetChildNumber(root, u"Restart", 0);

  std::u16string settings = input;
  xml::xmlNode security;
  const bool has_security = xml::xmlGetNode(root, u"SecSettings", &security) == S_OK;
  bool hidden = true;
  if (has_security) {
    // The host must get the element before the next lines overwrite NewPSK with "*"; the other way
    // round it would save the mask.
    hr = m_host->SaveSecSettings(security);
    xml::xmlNode phrase;
    // True when there is nothing to mask or the masking worked. False leads to an empty settings
    // text below, and nothing is posted.
    hidden = xml::xmlGetNode(security, u"NewPSK", &phrase) != S_OK ||
             xml::xmlReplaceChildText(security, u"NewPSK", u"*") == S_OK;
  }
  // The pass phrase never leaves this function, wherever it stands in the
  // text (also in settings nested deeper than the saved ones).
  if (has_security || settings.find(u"NewPSK") != std::u16string::npos) {
    // The phrase masked above now reads "*" and survives RemovePassPhrases, while others are taken
    // out. A failure in any of these steps gives an empty text, and the return below comes before
    // the restart is posted.
    settings = hidden && RemovePassPhrases(root) ? XmlOf(root) : std::u16string();
    if (settings.empty()) {
      QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::newSettings - the settings text could not be built");
      return FAILED(hr) ? hr : E_FAIL;
    }
  }
  // With a Restart value of 0 this stays empty, and the host is asked to restart without a
  // settings text.
  std::optional<std::u16string> posted;
  if (restart != 0) posted = std::move(settings);
  if (!m_host->PostRestartCommunication(std::move(posted))) {
    QvDTraceHelper::logWarning(
        kTraceLevel, u"OstrigComp::newSettings(%ls) - Post message WM_USER_RESTART_COMMUNICATION failed !",
        restart != 0 ? u"settings" : u"registry");
  }
  // Still the SaveSecSettings result, or S_OK without such an element: a failed save does not hold
  // back the restart, and a failed post is only traced.
  return hr;
}

HRESULT CCommandLanguage::Internal(const xml::xmlNode& root) {
  const std::u16string event = ChildText(root, u"Event");
  if (event == u"joinMulticast") return m_host->JoinMulticast();
  if (event == u"leave") return m_host->LeaveMulticast();
  if (event == u"Sleep") {
    BSTR text = nullptr;
    xml::xmlGetText(root, &text);
    const DWORD seconds = LeadingNumber(TakeBstr(text), kMaxSleepSeconds);
    // The cap of 60 seconds keeps the product at 60000 or less; a text of "5" gives 5000.
    const DWORD milliseconds = seconds * 1000;
    QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::talkByString - Going to Sleep(%ld)",
                               static_cast<long>(milliseconds));
    m_host->Sleep(milliseconds);
    return S_OK;
  }
  QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::talkByString - Unknown internal event:%ls", event.c_str());
  return E_NOTIMPL;
}

}  // namespace zyl::agent
