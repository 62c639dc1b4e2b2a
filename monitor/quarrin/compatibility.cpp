#include "monitor/quarrin/compatibility.h"

#include <mutex>
#include <random>

#include "monitor/quarrin/ostlin_type.h"
#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/scarrow_link.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace quarrin {
namespace {

constexpr const WCHAR* kDiscoveryKey = u"Software\\Halvorn\\ZYL\\Discovery";
constexpr const WCHAR* kSetupKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\SETUP";
constexpr DWORD kJoinSpreadMs = 5000;

// This computer as the older announcements show it.
struct Identity {
  std::u16string computer, domain, ip, mask, version, build, path;
};

std::mutex g_lock;
Identity g_identity;

Identity CurrentIdentity() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_identity;
}

std::u16string Element(const WCHAR* name, const std::u16string& text) {
  return u"<" + std::u16string(name) + u">" + escapeXmlText(text) + u"</" + name + u">";
}

std::u16string ReadSetup(const WCHAR* value) {
  WCHAR text[260] = {};
  DWORD bytes = sizeof text - sizeof(WCHAR);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSetupKey, value, RRF_RT_REG_SZ, nullptr, text, &bytes) !=
      ERROR_SUCCESS)
    return {};
  return text;
}

std::u16string Wrap(const std::u16string& text) {
  return u"<interpretTelegram>" + text + u"</interpretTelegram>";
}

std::u16string ComputerRecord(const WCHAR* event, const CXmlElement& telegram) {
  return u"<UBXComputer>" + Element(u"Event", event) +
         Element(u"Computer", telegram.getSubText(u"Host")) +
         Element(u"Domain", telegram.getSubText(u"Domain")) +
         Element(u"IP", telegram.getSubText(u"IP")) +
         Element(u"IPMask", telegram.getSubText(u"IP_Mask")) +
         u"<Version>V60</Version></UBXComputer>";
}

// The announcement of this computer and its projects in the older format.
std::u16string Announcement(const std::u16string& event, const std::u16string& receiver) {
  const Identity me = CurrentIdentity();
  std::u16string text =
      u"<QVDISCOVER>" + Element(u"EVENT", event) + Element(u"Receiver", receiver) +
      Element(u"Host", me.computer) + Element(u"Domain", me.domain) + Element(u"IP", me.ip) +
      Element(u"IP_Mask", me.mask) + Element(u"OstlinVersion", me.version) +
      Element(u"OstlinBuild", me.build) + Element(u"OstlinPath", me.path) + u"<PROJECTLIST>";
  COstlinType projects;
  for (DWORD index = 0;; ++index) {
    std::u16string dsn, entry;
    if (FAILED(projects.readProjectData(index, u"PROJECT", &dsn, &entry))) break;
    text += entry;
  }
  return text + u"</PROJECTLIST></QVDISCOVER>";
}

std::u16string ShortTelegram(const WCHAR* root, const WCHAR* event,
                             const std::u16string& receiver) {
  const Identity me = CurrentIdentity();
  return u"<" + std::u16string(root) + u">" + Element(u"EVENT", event) +
         Element(u"Receiver", receiver) + Element(u"Host", me.computer) +
         Element(u"Domain", me.domain) + Element(u"IP", me.ip) + Element(u"IP_Mask", me.mask) +
         u"</" + root + u">";
}

// The project's children as they go into the object's Data, the first
// child element "STATE" (without attributes) renamed "State". Built from
// the parsed children, so that whatever the telegram nests, the result is
// well-formed.
std::u16string ProjectData(const CXmlElement& project) {
  std::u16string data;
  bool renamed = false;
  const LONG count = project.childCount();
  for (LONG i = 0; i < count; ++i) {
    const CXmlElement child = project.child(i);
    if (!renamed && child.isElement() && child.getName() == u"STATE" &&
        child.attributeCount() == 0) {
      data += u"<State>" + child.innerXml() + u"</State>";
      renamed = true;
    } else {
      data += child.xml();
    }
  }
  return data;
}

// One project element as an object of the agent's object list.
HRESULT ProjectObject(const CXmlElement& project, std::u16string* object) {
  if (object == nullptr || project.childCount() <= 0) return E_INVALIDARG;
  const std::u16string data = ProjectData(project);
  const bool update =
      namesEqual(project.getName(), u"PM_MULTICAST", true) && project.getSubText(u"Reason").empty();
  // The name parts of the FQName are joined by ":"; a part that holds one
  // would name another object.
  const std::u16string host = project.getSubText(u"HOST"), name = project.getSubText(u"Name"),
                       dsn = project.getSubText(u"DSN");
  for (const std::u16string* part : {&host, &name, &dsn})
    if (part->find(u':') != std::u16string::npos) return E_INVALIDARG;
  *object = u"<UBXObject><Header>" + Element(u"Event", update ? u"update" : u"create") +
            u"<FQName>" + escapeXmlText(host + u":OstlinProject:" + name + u":" + dsn + u":") +
            u"</FQName><ServerID>Converter</ServerID><SenderProcess>Ostrig.exe</SenderProcess></"
            u"Header><Data>" +
            data + u"</Data></UBXObject>";
  return S_OK;
}

HRESULT SendObjectList(const CXmlElement& telegram, V60Agent* agent) {
  const CXmlElement list = telegram.findChild(u"PROJECTLIST");
  if (list.empty()) return E_INVALIDARG;
  std::u16string text = u"<UBXObjectList>";
  const LONG count = list.childCount();
  for (LONG i = 0; i < count; ++i) {
    const CXmlElement project = list.child(i);
    std::u16string object;
    if (project.isElement() && SUCCEEDED(ProjectObject(project, &object))) text += object;
  }
  return agent->talk(Wrap(text + u"</UBXObjectList>"));
}

HRESULT Discover(const CXmlElement& telegram, V60Agent* agent) {
  const std::u16string event = telegram.getSubText(u"EVENT"), ip = telegram.getSubText(u"IP");
  if (namesEqual(event, u"JOIN", true)) {
    agent->talk(Wrap(ComputerRecord(u"JoinMulticast", telegram)));
    SendObjectList(telegram, agent);
    const std::u16string answer = Announcement(u"UPDATE", ip);
    static std::mt19937 spread{std::random_device{}()};
    DWORD wait;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      wait = static_cast<DWORD>(spread() % kJoinSpreadMs);
    }
    agent->pause(wait);
    return agent->sendV60(answer, ip);
  }
  if (namesEqual(event, u"LEAVE", true))
    return agent->talk(Wrap(u"<UBXComputer><Event>LeaveMulticast</Event>" +
                            Element(u"Computer", telegram.getSubText(u"Host")) +
                            u"</UBXComputer>"));
  if (namesEqual(event, u"UPDATE", true)) {
    agent->talk(Wrap(ComputerRecord(u"ReplyJoin", telegram)));
    return SendObjectList(telegram, agent);
  }
  if (namesEqual(event, u"RemoveFromProjectList", true)) return S_OK;
  TraceCompatibility().traceEx(nullptr, u"error", kTypeAll, 1,
                               u"onReceiveOstlinInfo(). Unknown Event(%s)", event.c_str());
  return E_NOTIMPL;
}

}  // namespace

bool CompatibilityEnabled() {
  DWORD value = 0, bytes = sizeof value;
  return RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"V60Compatibilty", RRF_RT_REG_DWORD,
                      nullptr, &value, &bytes) == ERROR_SUCCESS &&
         value != 0;
}

HRESULT InterpretV60Telegram(const char* telegram, V60Agent* agent) {
  CXmlElement root;
  if (agent == nullptr || !root.parseAnsi(telegram)) return E_FAIL;
  const std::u16string name = root.getName();
  if (namesEqual(name, u"QVDISCOVER", true)) return Discover(root, agent);
  if (namesEqual(name, u"PM_MULTICAST", true)) {
    std::u16string object;
    const HRESULT hr = ProjectObject(root, &object);
    return SUCCEEDED(hr) ? agent->talk(Wrap(u"<UBXObjectList>" + object + u"</UBXObjectList>"))
                         : hr;
  }
  if (namesEqual(name, u"REMOTECALL", true)) {
    TraceCompatibility().traceEx(
        nullptr, u"error", kTypeAll, 1,
        u"QuarrinDll.OstrigCompatibility::interpretV60Telegram. ProcessContext not supported! (%s)",
        root.getSubText(u"ProcessContext").c_str());
    return E_NOTIMPL;
  }
  if (namesEqual(name, u"TestMulticast", true)) {
    const std::u16string ip = root.getSubText(u"IP");
    return agent->sendV60(ShortTelegram(u"ReplyTestMulticast", u"TEST", ip), ip);
  }
  return S_OK;
}

HRESULT DoCompatibility(const WCHAR* record, std::u16string* telegram) {
  CXmlElement root;
  if (!root.parse(record)) return E_INVALIDARG;
  const std::u16string event = root.getSubText(u"Event");
  if (event == u"JoinMulticast") {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_identity =
          Identity{root.getSubText(u"Computer"), root.getSubText(u"Domain"), root.getSubText(u"IP"),
                   root.getSubText(u"IPMask"),   ReadSetup(u"Version"),      ReadSetup(u"BuildNr"),
                   ReadSetup(u"Inst_Path")};
    }
    if (telegram == nullptr) return E_POINTER;
    *telegram = Announcement(u"JOIN", u"*");
    return S_OK;
  }
  if (event == u"LeaveMulticast") {
    if (telegram == nullptr) return E_POINTER;
    *telegram = ShortTelegram(u"QVDISCOVER", u"LEAVE", u"*");
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT DiscoveryV60Agent::talk(const std::u16string& command) {
  ScarrowLink scarrow;
  HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  BSTR answer = nullptr;
  hr = scarrow.ostrigTalk(u"Quarrin.dll.OstrigCompatibility", command.c_str(), &answer);
  SysFreeString(answer);
  return hr;
}

HRESULT DiscoveryV60Agent::sendV60(const std::u16string& telegram, const std::u16string& address) {
  ScarrowLink scarrow;
  const HRESULT hr = scarrow.Bind();
  return FAILED(hr) ? hr : scarrow.sendV60String(telegram.c_str(), address.c_str());
}

void DiscoveryV60Agent::pause(DWORD ms) { Sleep(ms); }

}  // namespace quarrin
