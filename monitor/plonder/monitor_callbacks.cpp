#include "monitor/plonder/monitor_callbacks.h"

#include <algorithm>
#include <cstring>

#include "monitor/plonder/adapter_text.h"
#include "monitor/plonder/name_resolver.h"
#include "monitor/plonder/plonder_trace.h"
#include "monitor/plonder/shared_maps.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"

namespace plonder {

std::vector<std::u16string> SplitNames(const WCHAR* list) {
  std::vector<std::u16string> names;
  std::u16string name;
  for (const WCHAR* p = list; p != nullptr; ++p) {
    const WCHAR c = *p;
    if (c == 0 || c == u',' || c == u';' || c == u' ' || c == u'\t') {
      if (!name.empty()) names.push_back(std::move(name));
      name.clear();
      if (c == 0) break;
    } else {
      name.push_back(c);
    }
  }
  return names;
}

// ---- adapters ----

int32_t InitialAdapterState(int32_t state) {
  switch (state) {
    case vigrem::UnknownAdapter: return vigrem::InitialStatus_Unknown;
    case vigrem::AdapterConnected: return vigrem::InitialStatus_Connected;
    case vigrem::AdapterDisconnected: return vigrem::InitialStatus_Disconnected;
    case vigrem::Warning_Redundancy_Loss_On_Adapter: return 7;
    default: return state;
  }
}

CAdapterCallback::CAdapterCallback(PlonderAdapterCallback callback, PlonderWmiCallback old_form,
                                   ULONG64 context)
    : MonitorCallback(vigrem::kFamilyAdapter),
      callback_(callback),
      old_form_(old_form),
      context_(context) {
  Trace(kTypeInfo, kLevelAdapter,
        old_form != nullptr ? u"CAdapterCallback::CAdapterCallback(Old WMI Event)"
                            : u"CAdapterCallback::CAdapterCallback()");
}

CAdapterCallback::~CAdapterCallback() {
  Trace(kTypeInfo, kLevelAdapter, u"CAdapterCallback::~CAdapterCallback()");
}

void CAdapterCallback::firstNotification(SharedMaps& maps) {
  if (callback_ == nullptr) return;
  maps.VisitAdaptersByPosition([&](const vigrem::CAdapter& record) {
    const int32_t state = InitialAdapterState(record.m_nConnectState);
    Trace(kTypeInfo, kLevelAdapter, u"CAdapterCallback::firstNotification(%ls, %ls) --> %d",
          record.m_wszMac, record.m_wszIP, state);
    callback_(this, static_cast<DWORD>(state), record.m_wszDescription, record.m_wszMac,
              record.m_wszIP, context_);
  });
}

void CAdapterCallback::fire(const void* message, DWORD length) {
  if (length < vigrem::kAdapterSize) return;
  const auto* record = static_cast<const vigrem::CAdapter*>(message);
  delivering_ = record;
  const int32_t state = record->m_nConnectState;
  if (callback_ != nullptr) {
    Trace(kTypeInfo, kLevelAdapter, u"Call user callback: %ls Mac(%ls) IP(%ls) OldStatus(%ls) NewStatus(%ls)",
          u"adapter", record->m_wszMac, record->m_wszIP,
          AdapterStatusText(static_cast<DWORD>(record->m_nPrevConnectState)),
          AdapterStatusText(static_cast<DWORD>(state)));
    callback_(this, static_cast<DWORD>(state), record->m_wszDescription, record->m_wszMac,
              record->m_wszIP, context_);
  }
  if (old_form_ != nullptr) deliverOldForm(*record, state);
  delivering_ = nullptr;
}

void CAdapterCallback::deliverOldForm(const vigrem::CAdapter& record, int32_t state) {
  if (state == vigrem::InitialStatus_Connected || state == vigrem::InitialStatus_Disconnected) return;
  const std::u16string local = ReadLocalMac();
  if (local.empty() || !CompareMacText(local, record.m_wszMac)) return;
  VARIANT texts[4];
  const WCHAR* sources[4] = {record.m_wszDescription, record.m_wszMac, record.m_wszIP,
                             record.m_wszGateway};
  for (int i = 0; i < 4; ++i) {
    VariantInit(&texts[i]);
    texts[i].vt = VT_BSTR;
    texts[i].bstrVal = SysAllocString(sources[i]);
  }
  AdapterEventRecord event{state == vigrem::AdapterConnected ? 1u : 0u, &texts[0], &texts[1],
                           &texts[2], &texts[3]};
  Trace(kTypeInfo, kLevelAdapter, u"Call user callback (WMI): Mac(%ls) IP(%ls) Status(%ls)",
        record.m_wszMac, record.m_wszIP, AdapterStatusText(static_cast<DWORD>(state)));
  old_form_(&event, context_);
  for (VARIANT& text : texts) VariantClear(&text);
}

DWORD CAdapterCallback::oldStatus() const {
  const vigrem::CAdapter* record = delivering_;
  return record != nullptr ? static_cast<DWORD>(record->m_nPrevConnectState) : 0;
}

// ---- applications ----

CAppCallback::CAppCallback(const WCHAR* names, PlonderApplicationCallback callback,
                           ULONG64 context)
    : MonitorCallback(vigrem::kFamilyApplication), callback_(callback), context_(context) {
  Trace(kTypeInfo, kLevelApplication, u"CAppCallback::CAppCallback(%ls)", names);
  if (std::u16string_view(names) == u"*") {
    filter_ = u"*";
    return;
  }
  std::u16string upper(names);
  CharUpperW(upper.data());
  filter_ = u";";
  for (const std::u16string& name : SplitNames(upper.c_str())) filter_ += name + u";";
}

CAppCallback::~CAppCallback() {
  Trace(kTypeInfo, kLevelApplication, u"CAppCallback::~CAppCallback(%ls)", filter_.c_str());
}

void CAppCallback::fire(const void* message, DWORD length) {
  if (length < sizeof(vigrem::CApplication)) return;
  const auto* record = static_cast<const vigrem::CApplication*>(message);
  std::u16string name(record->m_wszName);
  if (name.size() > 127) name.resize(127);
  if (filter_ != u"*" && filter_.find(u";" + name + u";") == std::u16string::npos) return;
  Trace(kTypeInfo, kLevelApplication, u"Call user callback: %ls(%ls) OldStatus(0x%x) NewStatus(0x%x)",
        u"application", record->m_wszName, record->m_dwPrevStatus, record->m_dwStatus);
  callback_(this, context_, record->m_dwNotification, record->m_wszName, record->m_dwStatus,
            record->m_dwPrevStatus);
}

// ---- hosts ----

CHostCallback::CHostCallback(const WCHAR* hosts, PlonderHostCallback callback, ULONG64 context)
    : MonitorCallback(vigrem::kFamilyHost), callback_(callback), context_(context) {
  Trace(kTypeInfo, kLevelHostCallback, u"CHostCallback::CHostCallback(%ls)", hosts);
  for (std::u16string& name : SplitNames(hosts)) {
    DWORD address = 0;
    BSTR dotted = nullptr;
    if (FAILED(CNameResolver::resolveNameToIP(name.c_str(), &address, &dotted, false))) {
      callback_(this, context_, reinterpret_cast<ULONG64>(name.c_str()), u"?.?.?.?", 0);
      continue;
    }
    hosts_.push_back(Host{std::move(name), address});
    const Host& host = hosts_.back();
    // Reachable when the monitor took the host on and its (first or kept)
    // ping answered: the monitor announces only later changes, so a host
    // that is unreachable already is told so here or never.
    HRESULT pinged = S_OK;
    const HRESULT sent = sendHost(host, vigrem::OPCODE_START_HOST_LB, &pinged);
    callback_(this, context_, reinterpret_cast<ULONG64>(host.name.c_str()), dotted,
              SUCCEEDED(sent) && SUCCEEDED(pinged) ? 1 : 0);
    SysFreeString(dotted);
  }
}

CHostCallback::~CHostCallback() {
  for (const Host& host : hosts_) sendHost(host, vigrem::OPCODE_STOP_HOST_LB);
  Trace(kTypeInfo, kLevelHostCallback, u"CHostCallback::~CHostCallback() <--");
}

HRESULT CHostCallback::sendHost(const Host& host, uint32_t opcode, HRESULT* answer) {
  vigrem::CPingHost telegram;
  InitPingHost(&telegram, host.name.c_str(), opcode, host.address);
  return QvServiceComm::send2Service(&telegram, answer);
}

void CHostCallback::onReconnected() {
  for (const Host& host : hosts_) sendHost(host, vigrem::OPCODE_START_HOST_LB);
}

void CHostCallback::fire(const void* message, DWORD length) {
  if (length < sizeof(vigrem::CPingHost)) return;
  const auto* record = static_cast<const vigrem::CPingHost*>(message);
  const DWORD reachable = record->m_hrResult >= 0 ? 1 : 0;
  auto host = std::find_if(hosts_.begin(), hosts_.end(),
                           [&](const Host& h) { return h.address == record->m_dwAddress; });
  if (host == hosts_.end()) return;
  Trace(kTypeInfo, kLevelHostCallback, u"Call user callback: host(%ls) IP(%ls) result(0x%08x)",
        host->name.c_str(), record->m_wszIP, static_cast<unsigned>(record->m_hrResult));
  callback_(this, context_, reinterpret_cast<ULONG64>(host->name.c_str()), record->m_wszIP,
            reachable);
}

}  // namespace plonder
