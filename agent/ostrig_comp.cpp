#include "agent/ostrig_comp.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "agent/adapter_choice.h"
#include "agent/agent_helpers.h"
#include "agent/agent_lock.h"
#include "agent/agent_network.h"
#include "agent/agent_security.h"
#include "agent/agent_services.h"
#include "agent/bstr_text.h"
#include "agent/monitor_link.h"
#include "agent/ping_library.h"
#include "agent/secret_mask.h"
#include "agent/telegram_sender.h"
#include "agent/type_map.h"
#include "common/brevant_sec_attributes.h"
#include "common/trace_helper.h"
#include "discovery/xml/xml_dom.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/work_items.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/comkit/enumerator.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/share_info.h"
#include "platform/remoting/remoting.h"

namespace zyl::agent {

const com::TypeLibrary kOstrigLibrary{&LIBID_OSTRIGLib, 1, 0, u"ostrig.tlb"};

namespace {

constexpr DWORD kTraceLevel = 0x4000;
constexpr DWORD kWorkWaitMs = 15000;

std::mutex g_singletonLock;  // guards the two below
COstrigComp* g_singleton = nullptr;
bool g_created = false;

// The origin of the request being run on this thread (RouteCommand hands
// it to the remote commands).
thread_local CommandOrigin t_origin = CommandOrigin::kLocalUser;

bool HasGroupZero(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream groups(line.substr(7));
    long gid = -1;
    while (groups >> gid)
      if (gid == 0) return true;
    return false;
  }
  return false;
}

// The telegram of an event on an object, before its data:
// <UBXObject><Header><Event/><FQName/>[the caller's element]</Header></UBXObject>.
HRESULT ObjectEventDocument(const WCHAR* event, const std::u16string& fqName, BSTR caller,
                            xml::xmlNode* root) {
  xml::xmlNode header;
  HRESULT hr = xml::xmlLoad(u"<UBXObject/>", root);
  if (SUCCEEDED(hr)) hr = xml::xmlAppendXml(*root, u"<Header/>");
  if (SUCCEEDED(hr)) hr = xml::xmlGetNode(*root, u"Header", &header);
  if (SUCCEEDED(hr)) hr = xml::xmlAppendChildText(header, u"Event", event);
  if (SUCCEEDED(hr)) hr = xml::xmlAppendChildText(header, u"FQName", fqName.c_str());
  if (SUCCEEDED(hr) && caller && *caller) hr = xml::xmlAppendXml(header, caller);
  return hr;
}

}  // namespace

bool IsAdministrator(uid_t uid, gid_t gid, pid_t pid) {
  return uid == 0 || gid == 0 || (pid > 0 && HasGroupZero(pid));
}

// The chosen adapter for the sockets: the adapter choice's address.
class COstrigComp::Adapter final : public ILocalAdapter {
 public:
  explicit Adapter(CIP* ip) : m_ip(ip) {}
  HRESULT initIP(DWORD* address) override {
    std::u16string text;
    HRESULT hr = m_ip->initIP(&text);
    if (hr != S_OK) return hr;
    return TextToAddress(text.c_str(), address) ? S_OK : E_FAIL;
  }
  HRESULT isNetworkIdentificationFinished() override { return m_ip->isNetworkIdentificationFinished(); }

 private:
  CIP* const m_ip;
};

// ---- Singleton -------------------------------------------------------------

HRESULT COstrigComp::CreateSingleton(com::Module* module, IUnknown* outer, REFIID riid,
                                     void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  COstrigComp* singleton = Instance(module);
  return singleton ? singleton->QueryInterface(riid, ppv) : E_OUTOFMEMORY;
}

COstrigComp* COstrigComp::Instance(com::Module* module) {
  std::lock_guard<std::mutex> guard(g_singletonLock);
  if (!g_created) {
    g_created = true;
    g_singleton = new (std::nothrow) COstrigComp(module);
  }
  return g_singleton;
}

void COstrigComp::DestroySingleton() {
  COstrigComp* singleton;
  {
    std::lock_guard<std::mutex> guard(g_singletonLock);
    singleton = g_singleton;
    g_singleton = nullptr;
    g_created = false;
  }
  if (!singleton) return;
  // The connection point is an object of its own for other processes: both
  // give back what their holders had, or the references would be released
  // on an object already gone when the apartment ends.
  CoDisconnectObject(static_cast<IOstrigComp*>(singleton), 0);
  CoDisconnectObject(static_cast<IConnectionPoint*>(&singleton->m_events), 0);
  // A call still running keeps its reference until it returns.
  const ULONGLONG deadline = GetTickCount64() + 5000;
  while (singleton->m_refs.load() > 0 && GetTickCount64() < deadline) ::Sleep(10);
  if (singleton->m_refs.load() > 0) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::DestroySingleton - %d references still held: left alive",
                             static_cast<int>(singleton->m_refs.load()));
    return;
  }
  delete singleton;
}

std::u16string COstrigComp::DiagnosisText() {
  std::lock_guard<std::mutex> guard(g_singletonLock);
  return AgentStatisticsText(g_singleton ? g_singleton->m_core.get() : nullptr);
}

COstrigComp* COstrigComp::Get() {
  std::lock_guard<std::mutex> guard(g_singletonLock);
  if (g_singleton) g_singleton->AddRef();
  return g_singleton;
}

COstrigComp::COstrigComp(com::Module* module)
    : m_module(module),
      m_localName(LocalComputerName()),
      m_ping(std::make_unique<CPingLibrary>()),
      m_security(std::make_unique<CAgentSecurity>()),
      m_cip(std::make_unique<CIP>()),
      m_adapter(std::make_unique<Adapter>(m_cip.get())),
      m_monitor(std::make_unique<CMonitorPipeLink>()),
      m_types(std::make_unique<CTypeMap>()),
      m_events(this, &m_callbacks),
      m_language(this),
      m_remote(this) {
  // Clients may call before Start() has read the types.
  m_types->holdUntilRead();
  m_ping->load();
  m_services = std::make_unique<CAgentServices>(m_ping.get(), m_cip.get(), [this] {
    return static_cast<DWORD>(m_security->CompatMode()) << 16 | m_security->Level();
  });
  m_services->Open();
  m_network = std::make_unique<CAgentNetwork>(m_adapter.get(), m_security.get());
  m_network->domain = [this] { return m_services->Domain(); };
  m_network->ping = [this](DWORD address) { return m_ping->PingByIPEx(address, 2, 20, 10) >= 0; };
  // The chosen adapter: its MAC picks the monitor's records that concern
  // the agent, its id its link state, and its choice owns the dialog.
  m_network->mac = [this] {
    m_cip->Lock();
    std::u16string mac = UpperAscii(m_cip->CurrentAdapter().m_wszMac);
    m_cip->Unlock();
    return mac;
  };
  m_network->operStatus = [this](DWORD* status) {
    m_cip->Lock();
    const std::u16string id = m_cip->CurrentAdapter().m_wszUuid;
    m_cip->Unlock();
    return AdapterOperStatus(id, status);
  };
  m_network->adapterDialog = [this] { return m_cip->showDialogBox(); };
  AgentCoreParts parts;
  parts.services = m_services.get();
  parts.network = m_network.get();
  parts.events = this;
  parts.commands = this;
  parts.isolation = this;
  parts.monitor = m_monitor.get();
  parts.types = m_types.get();
  parts.localName = m_localName;
  m_core = std::make_unique<COstrigCore>(parts);
  m_services->onReachability = [this](const WCHAR* address, bool reachable) {
    m_core->Computers().onChangePingState(address, reachable);
  };
  m_monitor->onRecord = [this](const BYTE* data, DWORD length) {
    m_core->onMonitorRecord(data, length);
  };
  m_network->Attach(m_core->Interpreter());
}

COstrigComp::~COstrigComp() {
  Stop();
  m_events.ReleaseAll();
  m_monitor->disconnect();
  m_core.reset();
  m_network.reset();
}

// ---- IUnknown and the container ----------------------------------------------

STDMETHODIMP COstrigComp::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IOstrigComp) {
    *ppv = static_cast<IOstrigComp*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    *ppv = static_cast<IConnectionPointContainer*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) COstrigComp::AddRef() {
  const int32_t count = ++m_refs;
  if (m_module) m_module->Lock();
  return static_cast<ULONG>(count);
}

STDMETHODIMP_(ULONG) COstrigComp::Release() {
  const int32_t count = --m_refs;
  if (m_module) m_module->Unlock();
  return static_cast<ULONG>(count < 0 ? 0 : count);
}

STDMETHODIMP COstrigComp::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  IConnectionPoint* point = &m_events;
  return com::ConnectionPointEnumerator::Create(&point, 1, ppEnum);
}

STDMETHODIMP COstrigComp::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (ppCP == nullptr) return E_POINTER;
  *ppCP = nullptr;
  if (riid != IID_IOstrigEvents) return CONNECT_E_NOCONNECTION;
  m_events.AddRef();
  *ppCP = &m_events;
  return S_OK;
}

// ---- Who calls ---------------------------------------------------------------

CommandOrigin COstrigComp::CallerOrigin() {
  platform::CallerIdentity who;
  if (!platform::GetCallerIdentity(&who)) {
    who.uid = geteuid();
    who.gid = getegid();
    who.pid = getpid();
  }
  return IsAdministrator(who.uid, who.gid, who.pid) ? CommandOrigin::kLocalAdmin
                                                    : CommandOrigin::kLocalUser;
}

uid_t COstrigComp::CallerUser() {
  platform::CallerIdentity who;
  return platform::GetCallerIdentity(&who) ? who.uid : geteuid();
}

// ---- IOstrigComp -------------------------------------------------------------

STDMETHODIMP COstrigComp::TalkByString(BSTR input, BSTR* answer) {
  const CommandOrigin origin = CallerOrigin();
  const CommandOrigin previous = t_origin;
  t_origin = origin;
  const HRESULT hr = m_language.TalkByString(input, answer, origin);
  t_origin = previous;
  return hr;
}

STDMETHODIMP COstrigComp::SendToHost(BSTR host, BSTR telegram) {
  if (CallerOrigin() != CommandOrigin::kLocalAdmin) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::SendToHost - refused: the caller is no administrator");
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  return m_network->sendToHost(host ? host : u"", std::nullopt, telegram ? telegram : u"", kSendAll);
}

STDMETHODIMP COstrigComp::sendMulticast(BSTR telegram) {
  if (CallerOrigin() != CommandOrigin::kLocalAdmin) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::sendMulticast - refused: the caller is no administrator");
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  return MulticastText(telegram ? telegram : u"");
}

STDMETHODIMP COstrigComp::sendV60String(BSTR, BSTR) { return E_NOTIMPL; }

HRESULT COstrigComp::MulticastText(const WCHAR* text) { return m_network->sendMulticast(text, kSendAll); }

bool COstrigComp::PostToMain(LONG event, const std::u16string& xml) {
  const DWORD main = m_core->MainThreadId();
  BSTR text = SysAllocStringLen(xml.data(), static_cast<UINT>(xml.size()));
  if (main == 0 || text == nullptr ||
      !PostThreadMessageW(main, WM_USER_FIRE_OBJECT_INFO, static_cast<WPARAM>(event),
                          reinterpret_cast<LPARAM>(text))) {
    SysFreeString(text);
    return false;
  }
  return true;
}

STDMETHODIMP COstrigComp::createObject(BSTR header, BSTR data, LONG* id) {
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::createObject - Header:%ls ObjData:%ls",
                           header ? header : u"", data ? data : u"");
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(u"<UBXObject/>", &root);
  if (SUCCEEDED(hr)) hr = xml::xmlAppendXml(root, header ? header : u"");
  if (SUCCEEDED(hr)) hr = xml::xmlAppendXml(root, data ? data : u"");
  if (FAILED(hr)) return hr;
  const std::u16string document = XmlOf(root);
  const std::u16string name = ChildText(root, u"Header/FQName");
  std::u16string objectXml;
  DWORD objectId = 0;
  // Held until the telegram is out (see CObjectMap::announceLock).
  std::lock_guard<std::mutex> announcing(m_core->Objects().announceLock());
  {
    AgentLockGuard guard(AgentLock());
    CUBXObject* found = nullptr;
    if (!name.empty() && SUCCEEDED(m_core->Objects().find(name.c_str(), &found)) && found)
      return kObjectExists;
    CUBXObject* object = nullptr;
    hr = m_core->Objects().insertObject(root, &object);
    if (hr == E_FAIL) return kObjectExists;
    if (FAILED(hr) || object == nullptr) return FAILED(hr) ? hr : E_FAIL;
    object->ownObject = true;
    objectXml = object->xml;
    objectId = object->objectID;
  }
  {
    std::lock_guard<std::mutex> guard(m_creatorsLock);
    m_creators[objectId] = CallerUser();
  }
  if (!PostToMain(kObjectCreated, objectXml))
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::createObject(%ls) - Post message WM_USER_FIRE_OBJECT_INFO failed !",
                             name.c_str());
  hr = MulticastText(document.c_str());
  if (id) *id = static_cast<LONG>(objectId);
  return hr;
}

HRESULT COstrigComp::checkOwner(const WCHAR* event, const CUBXObject& object, BSTR caller) {
  return checkOwner(event, object.objectID, object.xml,
                    object.parsed.computer() ? object.parsed.computer() : u"",
                    object.parsed.type() ? object.parsed.type() : u"", object.ownObject, caller);
}

HRESULT COstrigComp::checkOwner(const WCHAR* event, DWORD id, const std::u16string& objectXml,
                                const std::u16string& objectComputer,
                                const std::u16string& objectType, bool own, BSTR caller) {
  const WCHAR* callerText = caller ? caller : u"";
  if (!own) {
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::checkOwner - Event: %ls %ls ODI-Object access denied!  ObjectID:%d created by computer %ls",
                             event, callerText, static_cast<int>(id), objectComputer.c_str());
    CentralTraceRecord((u"OstrigComp::checkOwner - " + std::u16string(event)).c_str(),
                       u"ODI-Error Access Denied", callerText, u"Computer is not the owner of the object",
                       nullptr);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  const std::u16string callerType = [&] {
    xml::xmlNode node;
    return SUCCEEDED(xml::xmlLoad(callerText, &node)) ? ChildText(node, u"Type") : std::u16string();
  }();
  uid_t creator = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(m_creatorsLock);
    auto it = m_creators.find(id);
    if (it != m_creators.end()) {
      creator = it->second;
      known = true;
    }
  }
  const uid_t user = CallerUser();
  if (!known || creator != user) {
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::checkOwner - Event: %ls %ls ODI-Object access denied!  ObjID:%d - caller user %u is not the creator",
                             event, callerText, static_cast<int>(id), static_cast<unsigned>(user));
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  if (!EqualNoCase(objectComputer.c_str(), m_localName.c_str())) {
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::checkOwner - Event: %ls %ls ODI-Object access denied!  ObjectID:%d created by computer '%ls'",
                             event, callerText, static_cast<int>(id), objectComputer.c_str());
  } else if (!EqualNoCase(callerType.c_str(), objectType.c_str())) {
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::checkOwner - Event: %ls %ls ODI-Object access denied!  ObjID:%d - Wrong Type: %ls, expected: %ls",
                             event, callerText, static_cast<int>(id), callerType.c_str(), objectType.c_str());
  } else {
    return S_OK;
  }
  CentralTraceRecord((u"OstrigComp::checkOwner - " + std::u16string(event)).c_str(),
                     u"ODI-Error Access Denied", callerText, objectXml.c_str(), nullptr);
  return E_FAIL;
}

STDMETHODIMP COstrigComp::updateObject(LONG id, BSTR caller, BSTR data) {
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::updateObject - ObjID:%d, %ls, ObjData: %ls",
                           static_cast<int>(id), caller ? caller : u"", data ? data : u"");
  std::u16string document, objectXml;
  HRESULT hr;
  // Held until the telegram is out (see CObjectMap::announceLock).
  std::lock_guard<std::mutex> announcing(m_core->Objects().announceLock());
  {
    AgentLockGuard guard(AgentLock());
    CUBXObject* object = nullptr;
    hr = m_core->Objects().findByID(static_cast<DWORD>(id), &object);
    if (FAILED(hr) || object == nullptr) {
      QvDTraceHelper::logError(kTraceLevel,
                               u"OstrigComp::updateObject - ObjID:%d NOT found! hr(0x%x), Caller:%ls, ObjData: %ls",
                               static_cast<int>(id), static_cast<unsigned>(hr), caller ? caller : u"",
                               data ? data : u"");
      return FAILED(hr) ? hr : E_FAIL;
    }
    hr = checkOwner(u"update", *object, caller);
    if (FAILED(hr)) return hr;
    xml::xmlNode root;
    hr = ObjectEventDocument(u"update", object->fqName, caller, &root);
    if (SUCCEEDED(hr)) hr = xml::xmlAppendXml(root, data ? data : u"");
    if (FAILED(hr)) return hr;
    hr = object->updateByXML(root);
    if (FAILED(hr)) return hr;
    document = XmlOf(root);
    objectXml = object->xml;
  }
  if (!PostToMain(kObjectUpdated, objectXml))
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::updateObject - PostThreadMessage WM_USER_FIRE_OBJECT_INFO failed ! - %ls",
                             objectXml.c_str());
  return MulticastText(document.c_str());
}

STDMETHODIMP COstrigComp::removeObject(LONG id, BSTR caller) {
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::removeObject - ObjID:%d, Caller:%ls",
                           static_cast<int>(id), caller ? caller : u"");
  std::u16string document, objectXml, name;
  HRESULT hr;
  // Held until the telegram is out (see CObjectMap::announceLock).
  std::lock_guard<std::mutex> announcing(m_core->Objects().announceLock());
  {
    AgentLockGuard guard(AgentLock());
    CUBXObject* object = nullptr;
    hr = m_core->Objects().findByID(static_cast<DWORD>(id), &object);
    if (FAILED(hr) || object == nullptr) {
      QvDTraceHelper::logError(kTraceLevel,
                               u"OstrigComp::removeObject - ObjID:%d NOT found! hr(0x%x), Caller:%ls",
                               static_cast<int>(id), static_cast<unsigned>(hr), caller ? caller : u"");
      return FAILED(hr) ? hr : E_FAIL;
    }
    hr = checkOwner(u"remove", *object, caller);
    if (FAILED(hr)) return hr;
    xml::xmlNode root;
    hr = ObjectEventDocument(u"remove", object->fqName, caller, &root);
    if (FAILED(hr)) return hr;
    document = XmlOf(root);
    objectXml = object->xml;
    name = object->fqName;
    hr = m_core->Objects().removeObject(name.c_str());
    if (FAILED(hr)) return hr;
  }
  {
    std::lock_guard<std::mutex> guard(m_creatorsLock);
    m_creators.erase(static_cast<DWORD>(id));
  }
  if (!PostToMain(kObjectRemoved, objectXml))
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::removeObject(%ls) - Post message WM_USER_FIRE_OBJECT_INFO failed !",
                             name.c_str());
  return MulticastText(document.c_str());
}

STDMETHODIMP COstrigComp::createObjectList(BSTR, BSTR list, LONG* count) {
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(list, &root);
  if (FAILED(hr)) return hr;
  if (!xml::xmlNameMatches(root, u"UBXObjectList")) return S_OK;
  const LONG children = xml::xmlGetChildCount(root);
  for (LONG i = 0; i < children; ++i) {
    xml::xmlNode child;
    if (xml::xmlGetChildAt(root, i, &child) != S_OK) continue;
    BSTR header = nullptr, data = nullptr;
    xml::xmlGetChildXml(child, u"Header", &header);
    xml::xmlGetChildXml(child, u"Data", &data);
    LONG id = 0;
    createObject(header, data, &id);
    SysFreeString(header);
    SysFreeString(data);
  }
  if (count) *count = children;
  return S_OK;
}

STDMETHODIMP COstrigComp::lookUpObject(BSTR name, LONG* id) {
  if (id == nullptr) return E_INVALIDARG;
  AgentLockGuard guard(AgentLock());
  CUBXObject* object = nullptr;
  const HRESULT hr = m_core->Objects().find(name ? name : u"", &object);
  if (SUCCEEDED(hr) && object) *id = static_cast<LONG>(object->objectID);
  return hr;
}

STDMETHODIMP COstrigComp::getObjectInfo(BSTR caller, LONG id, BSTR request, BSTR* answer) {
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::getObjectInfo- ObjID:%d, CallerID:%ls, %ls",
                           static_cast<int>(id), caller ? caller : u"", request ? request : u"");
  if (answer == nullptr) return E_POINTER;
  *answer = nullptr;
  HRESULT hr;
  if (EqualNoCase(request ? request : u"", u"Callback")) {
    BSTR type = nullptr;
    hr = m_core->Objects().getObjectInfo(static_cast<DWORD>(id), u"Type", &type);
    if (FAILED(hr)) return hr;
    std::u16string description;
    {
      AgentLockGuard guard(AgentLock());
      CUBXType* known = nullptr;
      if (type && SUCCEEDED(m_types->find(type, &known)) && known) description = known->description;
    }
    if (description.empty()) {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::getObjectInfo - Objects of Type(%ls) have no Callback",
                                 type ? type : u"");
      SysFreeString(type);
      *answer = SysAllocString(u"Not Found!");
      return S_FALSE;
    }
    SysFreeString(type);
    return GiveText(description, answer);
  }
  hr = m_core->Objects().getObjectInfo(static_cast<DWORD>(id), request ? request : u"", answer);
  if (FAILED(hr))
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::getObjectInfo - In:%ls, hr:0x%x, ObjID:%d",
                             request ? request : u"", static_cast<unsigned>(hr), static_cast<int>(id));
  return hr;
}

STDMETHODIMP COstrigComp::getObjectInfoByName(BSTR caller, BSTR name, BSTR request, BSTR* answer) {
  LONG id = 0;
  const HRESULT hr = lookUpObject(name, &id);
  if (FAILED(hr)) return hr;
  return getObjectInfo(caller, id, request, answer);
}

STDMETHODIMP COstrigComp::getUnicityLong(LONG* value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = m_unicity.fetch_add(1);
  return S_OK;
}

STDMETHODIMP COstrigComp::getComputerInfo(BSTR, BSTR computer, BSTR request, BSTR* answer) {
  return m_core->Computers().getComputerInfo(computer ? computer : u"", request ? request : u"", answer);
}

HRESULT COstrigComp::CentralTraceRecord(const WCHAR* source, const WCHAR* summary, const WCHAR* text1,
                                        const WCHAR* text2, const WCHAR* text3) {
  std::u16string record = u"<CentralTrace><Computer>" + m_localName + u"</Computer>";
  if (source) record += u"<Source>" + std::u16string(source) + u"</Source>";
  if (summary) record += u"<Summary>" + std::u16string(summary) + u"</Summary>";
  for (const WCHAR* text : {text1, text2, text3})
    if (text) record += text;
  record += u"</CentralTrace>";
  return MulticastText(record.c_str());
}

// ---- The frame's side ----------------------------------------------------------

HRESULT COstrigComp::Start() {
  const HRESULT hr = m_core->initDiscover();
  m_isolationStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_isolationStop != nullptr)
    m_isolationThread = std::thread([this] { m_isolation.ShutdownNetworkThreadProc(m_isolationStop); });
  m_started = true;
  return hr;
}

bool COstrigComp::DispatchMainMessage(const MSG& msg) {
  if (m_network->NotifyWndProc(msg)) return true;
  return m_core->mainThread(msg.message, msg.wParam, msg.lParam);
}

void COstrigComp::Stop() {
  if (m_isolationStop != nullptr) {
    SetEvent(m_isolationStop);
    if (m_isolationThread.joinable()) m_isolationThread.join();
    CloseHandle(m_isolationStop);
    m_isolationStop = nullptr;
  }
  if (m_started) {
    m_started = false;
    m_core->cleanUpDiscover();
    m_callbacks.clear();
  }
  WaitForWork(kWorkWaitMs);
}

void COstrigComp::ReEnableNetwork() { m_isolation.ReEnableNetwork(); }

bool COstrigComp::RunOnMain(std::function<void()> work) {
  const DWORD main = m_core->MainThreadId();
  return main != 0 && platform::PostThreadCallback(main, std::move(work));
}

// ---- ICommandHost ----------------------------------------------------------------

HRESULT COstrigComp::GetObjectList(const xml::xmlNode& request, BSTR* answer) {
  xml::xmlNode filter;
  const bool hasFilter = SUCCEEDED(xml::xmlFindChild(request, u"Filter", &filter)) && !filter.empty();
  return m_core->Objects().getObjectList(hasFilter ? &request : nullptr, answer);
}

HRESULT COstrigComp::GetComputerList(const xml::xmlNode& request, BSTR* answer) {
  xml::xmlNode filter;
  const bool hasFilter = SUCCEEDED(xml::xmlFindChild(request, u"Filter", &filter)) && !filter.empty();
  return m_core->Computers().getComputerList(hasFilter ? &request : nullptr, answer);
}

HRESULT COstrigComp::SetSinkData(const WCHAR* request) { return m_callbacks.setCallbackData(request); }

HRESULT COstrigComp::RouteCommand(const xml::xmlNode& request, const WCHAR* text) {
  return m_remote.Route(request, text, t_origin);
}

HRESULT COstrigComp::Refresh() {
  return RunOnMain([this] { m_core->refreshDiscover(); }) ? S_OK : E_FAIL;
}

HRESULT COstrigComp::SaveSecSettings(const xml::xmlNode& settings) {
  SecSettingsRequest request;
  HRESULT status = S_OK;
  DWORD value = xml::xmlGetChildNumberEx(settings, u"Level", &status);
  if (status == S_OK) request.level = value;
  value = xml::xmlGetChildNumberEx(settings, u"CompatMode", &status);
  if (status == S_OK) request.compat_mode = value;
  value = xml::xmlGetChildNumberEx(settings, u"PortInbound", &status);
  if (status == S_OK) request.port_inbound = value;
  xml::xmlNode psk;
  if (SUCCEEDED(xml::xmlFindChild(settings, u"NewPSK", &psk)) && !psk.empty())
    request.new_psk = ChildText(settings, u"NewPSK");
  DWORD onlyCompat = 0;
  const HRESULT hr = m_security->SaveSecSettings(request, &onlyCompat);
  if (request.new_psk) std::fill(request.new_psk->begin(), request.new_psk->end(), u'\0');
  if (SUCCEEDED(hr) && onlyCompat != 0)
    xml::xmlSetChildNumber(settings, u"SecOnlyCompModeChanged", onlyCompat);
  return hr;
}

bool COstrigComp::PostRestartCommunication(std::optional<std::u16string> settings) {
  const DWORD main = m_core->MainThreadId();
  if (main == 0) return false;
  BSTR text = settings ? SysAllocStringLen(settings->data(), static_cast<UINT>(settings->size())) : nullptr;
  if (!PostThreadMessageW(main, WM_USER_RESTART_COMMUNICATION, 0, reinterpret_cast<LPARAM>(text))) {
    SysFreeString(text);
    return false;
  }
  return true;
}

// Client and remote-command threads ask while the main thread may be
// building the security state anew.
HRESULT COstrigComp::ReadSecSettings(BSTR* answer) {
  return GiveText(m_network->SecSettingsText(), answer);
}

HRESULT COstrigComp::InterpretTelegram(const WCHAR* telegram) {
  m_core->Interpreter()->interpretTelegram(telegram, 1);
  return S_OK;
}

HRESULT COstrigComp::Multicast(const WCHAR* telegram) { return MulticastText(telegram); }

HRESULT COstrigComp::CentralTrace(const WCHAR* text) { return MulticastText(text); }

HRESULT COstrigComp::ResolveShare(const WCHAR* host, const WCHAR* share, BSTR* path) {
  if (path == nullptr) return E_POINTER;
  *path = nullptr;
  LPBYTE buffer = nullptr;
  const NET_API_STATUS status = NetShareGetInfo(host, share ? share : u"", 2, &buffer);
  if (status != NERR_Success) {
    QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::ResolveShare(%ls, %ls) - NetShareGetInfo failed: %u",
                               host ? host : u"", share ? share : u"", static_cast<unsigned>(status));
    return HRESULT_FROM_WIN32(status);
  }
  const HRESULT hr = GiveText(reinterpret_cast<const SHARE_INFO_2*>(buffer)->shi2_path, path);
  NetApiBufferFree(buffer);
  return hr;
}

HRESULT COstrigComp::JoinMulticast() {
  return RunOnMain([this] { m_core->joinMulticast(); }) ? S_OK : E_FAIL;
}

HRESULT COstrigComp::LeaveMulticast() {
  BSTR xml = nullptr;
  HRESULT hr = m_services->LocalDescription(u"LeaveMulticast", &xml);
  if (SUCCEEDED(hr)) hr = MulticastText(xml);
  SysFreeString(xml);
  return hr;
}

void COstrigComp::Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

// ---- IRemoteCommandHost ------------------------------------------------------------

const WCHAR* COstrigComp::LocalName() { return m_localName.c_str(); }

DWORD COstrigComp::TickCount() { return GetTickCount(); }

bool COstrigComp::QueueWork(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(m_workLock);
    ++m_work;
  }
  // Commands may wait on type servers and hand-overs: long functions.
  const bool queued = platform::QueueWorkItem(
      [this, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // what the command owned goes before the count
        std::lock_guard<std::mutex> guard(m_workLock);
        if (--m_work == 0) m_workDone.notify_all();
      },
      WT_EXECUTELONGFUNCTION);
  if (!queued) {
    std::lock_guard<std::mutex> guard(m_workLock);
    if (--m_work == 0) m_workDone.notify_all();
  }
  return queued;
}

void COstrigComp::WaitForWork(DWORD bound_ms) {
  std::unique_lock<std::mutex> lock(m_workLock);
  m_workDone.wait_for(lock, std::chrono::milliseconds(bound_ms), [this] { return m_work == 0; });
}

HRESULT COstrigComp::SendToHost(const WCHAR* host, const WCHAR* text) {
  // A computer named by its name is sent to at the address it announced.
  DWORD address = 0;
  if (host && !TextToAddress(host, &address)) {
    BSTR ip = nullptr;
    if (SUCCEEDED(m_core->Computers().getComputerInfo(host, u"IP", &ip)) && ip && *ip) {
      const std::u16string text_address(ip, SysStringLen(ip));
      SysFreeString(ip);
      return m_network->sendToHost(text_address.c_str(), std::nullopt, text, kSendAll);
    }
    SysFreeString(ip);
  }
  return m_network->sendToHost(host, std::nullopt, text, kSendAll);
}

HRESULT COstrigComp::SendMulticast(const WCHAR* text) { return MulticastText(text); }

HRESULT COstrigComp::RunBuiltIn(const WCHAR* body, CommandOrigin origin, BSTR* answer) {
  const CommandOrigin previous = t_origin;
  t_origin = origin;
  const HRESULT hr = m_language.TalkByString(body, answer, origin);
  t_origin = previous;
  return hr;
}

HRESULT COstrigComp::RunTyped(const WCHAR* type, const WCHAR* body, BSTR* answer) {
  if (answer) *answer = nullptr;
  BSTR reply = nullptr;
  const HRESULT hr = m_types->talkByBSTR(type ? type : u"", body ? body : u"", &reply);
  if (answer) {
    *answer = reply;
  } else {
    SysFreeString(reply);
  }
  return hr;
}

HRESULT COstrigComp::PassToProjectManager(const WCHAR* text) {
  // The project manager is not part of this installation.
  QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp - no project manager installed, package request dropped (%u characters)",
                             static_cast<unsigned>(text ? std::char_traits<char16_t>::length(text) : 0));
  return REGDB_E_CLASSNOTREG;
}

// ---- IDiscoveryEventSink, ICommandPath, IIsolationFlag ------------------------------

void COstrigComp::FireDiscoveryEvent(LONG event, const WCHAR* xml) {
  BSTR text = SysAllocString(xml ? xml : u"");
  m_events.Fire_onDiscoveryEvent(event, text);
  SysFreeString(text);
}

HRESULT COstrigComp::QueueCommand(const WCHAR* text) { return m_remote.OnCommandTelegram(text); }

HRESULT COstrigComp::HandOverReply(const WCHAR* text) { return m_remote.OnReplyTelegram(text); }

bool COstrigComp::IsolationInProgress() { return m_isolation.InProgress(); }

}  // namespace zyl::agent
