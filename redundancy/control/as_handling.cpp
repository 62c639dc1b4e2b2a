/*
 * Feeds the connection watch from two sources and passes its counts to the host. Setup takes the
 * connections from the data manager, leaves out those on omitted channels, registers a state
 * callback for the others and reports them under one provider; UpdateAdapterProvider and
 * AdapterState report the adapters listed in the registry under a second one. Changes in the watch
 * come back through ReportCounts, which posts the totals to the host. The connection side does not
 * hold connections_lock_ while it calls the watch, whereas the adapter side keeps its locks during
 * those calls.
 */
#include "redundancy/control/as_handling.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/as_connection_watch.h"
#include "redundancy/control/tandrel_settings.h"

namespace zyl::redundancy {
namespace {

constexpr const char16_t* kOmittedKey = u"Software\\HALVORN\\Redundancy\\Tandrel\\ASConnsOmitted";

std::string Narrow(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

LONG WatchState(LONG data_manager_state) { return data_manager_state == 0 ? 1 : 2; }

// An adapter state as the watch takes it; false: an empty VARIANT.
bool AdapterWatchState(DWORD state, LONG* out) {
  // 0 and 5 map to the watch's state 0, not known, and one such adapter is enough to keep the
  // whole provider out of the count of reporting ones.
  switch (state) {
    case 0: case 5: *out = 0; return true;
    case 2: case 4: *out = 2; return true;
    case 1: case 3: case 6: case 7: *out = 1; return true;
    default: return false;
  }
}

// One name goes out as a plain BSTR, several as an array. SetStates picks the shape by the same
// rule, which the watch needs: it takes a BSTR only with a VT_I4, and an array only with an array
// of equal length.
void SetNames(const std::vector<std::u16string>& names, VARIANT* out) {
  VariantInit(out);
  if (names.size() == 1) {
    V_VT(out) = VT_BSTR;
    out->bstrVal = SysAllocStringLen(names[0].data(), static_cast<UINT>(names[0].size()));
    return;
  }
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
  for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
    BSTR text = SysAllocStringLen(names[i].data(), static_cast<UINT>(names[i].size()));
    SafeArrayPutElement(array, &i, text);
    SysFreeString(text);
  }
  V_VT(out) = VT_ARRAY | VT_BSTR;
  out->parray = array;
}

void SetStates(const std::vector<LONG>& states, VARIANT* out) {
  VariantInit(out);
  if (states.size() == 1) {
    V_VT(out) = VT_I4;
    out->lVal = states[0];
    return;
  }
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(states.size()));
  for (LONG i = 0; i < static_cast<LONG>(states.size()); ++i) {
    LONG value = states[i];
    SafeArrayPutElement(array, &i, &value);
  }
  V_VT(out) = VT_ARRAY | VT_I4;
  out->parray = array;
}

// The argument what picks the call: 0 Add, 1 Remove, 2 Update. An Update takes its state from
// state_value when that is given, else from states, which must then not be null. Without a watch
// or names nothing is called and S_FALSE comes back.
HRESULT CallWatch(IASConnectionWatch* watch, LONG cookie, int what, const std::vector<std::u16string>& names,
                  const std::vector<LONG>* states, const VARIANT* state_value = nullptr) {
  if (watch == nullptr || names.empty()) return S_FALSE;
  VARIANT n, s, errors;
  SetNames(names, &n);
  VariantInit(&s);
  VariantInit(&errors);
  HRESULT hr = E_FAIL;
  if (what == 0) hr = watch->Add(cookie, n, &errors);
  if (what == 1) hr = watch->Remove(cookie, n, &errors);
  if (what == 2) {
    if (state_value != nullptr) {
      VariantCopy(&s, state_value);
    } else {
      SetStates(*states, &s);
    }
    hr = watch->Update(cookie, n, s, &errors);
  }
  VariantClear(&n);
  VariantClear(&s);
  VariantClear(&errors);
  return hr;
}

void ReportCounts(void* context) {
  const ASCounts counts = CountASConnections();
  static_cast<IASHandlingHost*>(context)->PostASInput(counts.providers, counts.good);
}

// Returns the watch with one reference, which DropProvider later releases, or null. The watch
// refuses a name already registered in the process, so a provider must be dropped before another
// takes its name.
IASConnectionWatch* NewProvider(const char16_t* name, LONG* cookie) {
  IASConnectionWatch* watch = nullptr;
  if (FAILED(zyl::com::CreateObject<CASConnectionWatch>(nullptr, &watch))) return nullptr;
  BSTR text = SysAllocString(name);
  const HRESULT hr = watch->RegisterProvider(text, cookie);
  SysFreeString(text);
  if (FAILED(hr)) {
    watch->Release();
    return nullptr;
  }
  return watch;
}

void DropProvider(IASConnectionWatch* watch, LONG cookie) {
  if (watch == nullptr) return;
  watch->UnregisterProvider(cookie);
  watch->Release();
}

void TraceWatchRefusal(void* context, const std::string& line) {
  static_cast<IASHandlingHost*>(context)->ErrorTrace(line);
}

}  // namespace

// The hooks are single process-wide slots that hold the host pointer, so the host must outlive
// this object, and a second object would take over the reports of the first.
CASHandling::CASHandling(IASHandlingHost* host) : host_(host) {
  SetASReport(&ReportCounts, host);
  SetASTrace(&TraceWatchRefusal, host);
}

// Both providers go while the hooks are still set, so the host gets the counts without them; only
// then are the hooks cleared.
CASHandling::~CASHandling() {
  Release();
  ReleaseAdapterProvider();
  SetASReport(nullptr, nullptr);
  SetASTrace(nullptr, nullptr);
}

void CASHandling::TraceF(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  host_->Trace(1, line);
}

bool CASHandling::Active() const {
  std::lock_guard hold(connections_lock_);
  return active_;
}

// Can be called again: the omitted channels are read anew, the runtime provider is replaced and
// the list is rebuilt. active_ is set only after the enumeration has succeeded.
HRESULT CASHandling::Setup(IQvDmRtConnState* data_manager) {
  if (data_manager == nullptr) return E_POINTER;
  omitted_.clear();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOmittedKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD name_chars = 256;
      BYTE data[2048];
      DWORD size = sizeof(data) - sizeof(WCHAR);
      DWORD type = 0;
      const LSTATUS status = RegEnumValueW(key, i, name, &name_chars, nullptr, &type, data, &size);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status != ERROR_SUCCESS || type != REG_SZ) continue;
      if (std::u16string(name, name_chars).compare(0, 5, u"Conn#") != 0) continue;
      // Registry strings may come without a terminator or with several, so the length is taken
      // from size and trailing zeros are cut; Omitted compares whole strings.
      std::u16string channel(reinterpret_cast<const WCHAR*>(data), size / sizeof(WCHAR));
      while (!channel.empty() && channel.back() == 0) channel.pop_back();
      TraceF("RC_Mod::SetupASHandling - ignoring AS-channel %s : \"%s\"", Narrow(std::u16string(name)).c_str(),
             Narrow(channel).c_str());
      omitted_.push_back(channel);
    }
    RegCloseKey(key);
  }
  if (data_manager_ != data_manager) {
    if (data_manager_ != nullptr) data_manager_->Release();
    data_manager->AddRef();
    data_manager_ = data_manager;
  }
  IASConnectionWatch* old = nullptr;
  LONG old_cookie = 0;
  {
    std::lock_guard hold(connections_lock_);
    old = runtime_watch_;
    old_cookie = runtime_cookie_;
    runtime_watch_ = nullptr;
  }
  // The old provider must go before NewProvider runs, which would be refused while the name is
  // still registered.
  DropProvider(old, old_cookie);
  LONG cookie = 0;
  IASConnectionWatch* watch = NewProvider(u"Ostlin", &cookie);
  {
    std::lock_guard hold(connections_lock_);
    runtime_watch_ = watch;
    runtime_cookie_ = cookie;
  }
  const HRESULT hr = EnumASConnections(u"", true);
  if (SUCCEEDED(hr)) {
    std::lock_guard hold(connections_lock_);
    active_ = true;
  }
  return hr;
}

// Undoes Setup: the connections are unregistered while the data manager is still held, then the
// provider is dropped, which takes its names out of the watch in one step. A second call finds
// null pointers and has nothing to undo.
void CASHandling::Release() {
  {
    std::lock_guard hold(connections_lock_);
    active_ = false;
  }
  if (data_manager_ != nullptr) EnumASConnections(u"", false);
  IASConnectionWatch* watch = nullptr;
  LONG cookie = 0;
  {
    std::lock_guard hold(connections_lock_);
    watch = runtime_watch_;
    cookie = runtime_cookie_;
    runtime_watch_ = nullptr;
  }
  DropProvider(watch, cookie);
  omitted_.clear();
  if (data_manager_ != nullptr) data_manager_->Release();
  data_manager_ = nullptr;
}

// Needs data_manager_ set. False means that the call failed; a null result string is a success
// with an empty channel, which Omitted then treats as omitted.
bool CASHandling::ChannelOf(const std::u16string& name, std::u16string* channel) {
  BSTR text = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
  BSTR result = nullptr;
  const HRESULT hr = data_manager_->GetChannel(text, &result);
  SysFreeString(text);
  if (FAILED(hr)) return false;
  *channel = result ? std::u16string(result, SysStringLen(result)) : std::u16string();
  SysFreeString(result);
  return true;
}

bool CASHandling::Omitted(const std::u16string& channel) const {
  return channel.empty() || std::find(omitted_.begin(), omitted_.end(), channel) != omitted_.end();
}

HRESULT CASHandling::RegisterOne(const std::u16string& name, const std::u16string& channel, LONG state,
                                 Connection* out) {
  IQvDmRtConnStateChangeCB* callback = nullptr;
  HRESULT hr = zyl::com::CreateObject<CDmRtConnStateChangeCB>(nullptr, &callback, this);
  if (FAILED(hr)) return hr;
  BSTR text = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
  LONG registered_state = 0;
  LONG cookie = 0;
  hr = data_manager_->RegisterConnection(text, callback, &registered_state, &cookie);
  SysFreeString(text);
  callback->Release();
  if (FAILED(hr)) {
    TraceF("RC_Mod::EnumASConnections - register \"%s\" FAILED, hr %X", Narrow(name).c_str(),
           static_cast<unsigned>(hr));
    return hr;
  }
  *out = Connection{name, channel, state, cookie};
  TraceF("RC_Mod::EnumASConnections - \"%s\" / channel \"%s\" registered, state = %X cookie = %X",
         Narrow(name).c_str(), Narrow(channel).c_str(), static_cast<unsigned>(state), static_cast<unsigned>(cookie));
  return S_OK;
}

// Add stores new names with state 0, so the Update must follow, and each of the two reports to the
// host. If the only provider has one connection in order, adding a second posts 0 providers and 1
// good, then 1 provider and 2 good. A name already present is refused by Add but still updated.
void CASHandling::ToWatch(bool add, const std::vector<std::u16string>& names, const std::vector<LONG>& states) {
  LONG cookie = 0;
  IASConnectionWatch* watch = RuntimeProvider(&cookie);
  if (watch == nullptr) return;
  if (add) {
    CallWatch(watch, cookie, 0, names, nullptr);
    CallWatch(watch, cookie, 2, names, &states);
  } else {
    CallWatch(watch, cookie, 1, names, nullptr);
  }
  watch->Release();
}

// With add, an empty name rebuilds the whole list and any other registers that one connection;
// without add, an empty name clears the list and any other removes that one. S_FALSE means that
// the name was rejected or not found, E_INVALIDARG that it is already listed.
HRESULT CASHandling::EnumASConnections(const std::u16string& name, bool add) {
  if (data_manager_ == nullptr) {
    if (!host_->Standalone()) TraceF("RC_Mod::EnumASConnections - FAILED: m_dwDmRtConnState == NULL !");
    return E_FAIL;
  }
  // Without an online edit registration a named add also runs the full rebuild. The cookie is 0
  // again after a failed EnumConnections, so the next add retries the whole enumeration.
  if (add && (name.empty() || online_edit_cookie_ == 0)) {
    TraceF("RC_Mod::EnumASConnections - rebuilding conn list ...");
    if (online_edit_cookie_ != 0) data_manager_->ReleaseOnlineEdit(online_edit_cookie_);
    online_edit_cookie_ = 0;
    IQvDmRtConnOnlineEditCB* callback = nullptr;
    HRESULT hr = zyl::com::CreateObject<CDmRtConnOnlineEditCB>(nullptr, &callback, this);
    if (FAILED(hr)) {
      TraceF("RC_Mod::EnumASConnections - CoCreate CDmRtConnOnlineEditCB FAILED, hr = %X", static_cast<unsigned>(hr));
      return hr;
    }
    VARIANT names, states;
    VariantInit(&names);
    VariantInit(&states);
    LONG cookie = 0;
    hr = data_manager_->EnumConnections(callback, &names, &states, &cookie);
    callback->Release();
    if (FAILED(hr)) {
      TraceF("RC_Mod::EnumASConnections - EnumConnections FAILED, hr = %X", static_cast<unsigned>(hr));
      VariantClear(&names);
      VariantClear(&states);
      return hr;
    }
    online_edit_cookie_ = cookie;
    TraceF("RC_Mod::EnumASConnections - OK, m_lCookieOnlChange = %X", static_cast<unsigned>(cookie));
    std::vector<Connection> list;
    // Names and states as the data manager gives them (arrays of equal
    // length; anything else counts as no connections).
    if (V_VT(&names) == (VT_ARRAY | VT_BSTR) && V_VT(&states) == (VT_ARRAY | VT_I4) &&
        SafeArrayGetDim(names.parray) == 1 && SafeArrayGetDim(states.parray) == 1) {
      LONG low = 0, high = -1, state_low = 0, state_high = -1;
      SafeArrayGetLBound(names.parray, 1, &low);
      SafeArrayGetUBound(names.parray, 1, &high);
      SafeArrayGetLBound(states.parray, 1, &state_low);
      SafeArrayGetUBound(states.parray, 1, &state_high);
      // The two arrays may start at different bounds and are matched by offset: with names 1 to 3
      // and states 0 to 2, i = 2 reads state 1. The loop ends with the shorter array.
      for (LONG i = low; i <= high && state_low + (i - low) <= state_high; ++i) {
        BSTR text = nullptr;
        LONG state = 0;
        LONG state_index = state_low + (i - low);
        if (FAILED(SafeArrayGetElement(names.parray, &i, &text))) continue;
        SafeArrayGetElement(states.parray, &state_index, &state);
        const std::u16string connection = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
        SysFreeString(text);
        std::u16string channel;
        if (!ChannelOf(connection, &channel)) continue;
        if (Omitted(channel)) {
          TraceF("RC_Mod::EnumASConnections - ignoring conn \"%s\" / channel \"%s\"", Narrow(connection).c_str(),
                 Narrow(channel).c_str());
          continue;
        }
        Connection record;
        // A connection that cannot be registered is left out and the rebuild goes on, so S_OK does
        // not mean that every connection is listed.
        if (SUCCEEDED(RegisterOne(connection, channel, state, &record))) list.push_back(record);
      }
    }
    VariantClear(&names);
    VariantClear(&states);
    std::vector<Connection> old;
    std::vector<std::u16string> all;
    std::vector<LONG> all_states;
    {
      // Only the list is exchanged under the lock; ToWatch runs after it, since it takes
      // connections_lock_ itself through RuntimeProvider.
      std::lock_guard hold(connections_lock_);
      old.swap(connections_);
      connections_ = list;
      for (const auto& c : connections_) {
        all.push_back(c.name);
        all_states.push_back(WatchState(c.state));
      }
    }
    ToWatch(true, all, all_states);
    TraceF("RC_Mod::EnumASConnections - conn list rebuilt !");
    return S_OK;
  }
  if (add) {
    std::u16string channel;
    const bool known = ChannelOf(name, &channel);
    if (!known || Omitted(channel)) {
      TraceF("RC_Mod::EnumASConnections - registering conn \"%s\" / channel \"%s\" rejected !", Narrow(name).c_str(),
             known ? Narrow(channel).c_str() : "<NULL>");
      return S_FALSE;
    }
    TraceF("RC_Mod::EnumASConnections - registering \"%s\" ...", Narrow(name).c_str());
    {
      std::lock_guard hold(connections_lock_);
      for (const auto& c : connections_) {
        if (c.name == name) return E_INVALIDARG;
      }
    }
    Connection record;
    const HRESULT hr = RegisterOne(name, channel, 0, &record);
    if (FAILED(hr)) return hr;
    {
      std::lock_guard hold(connections_lock_);
      connections_.push_back(record);
    }
    ToWatch(true, {name}, {WatchState(record.state)});
    return S_OK;
  }
  if (!name.empty()) {
    TraceF("RC_Mod::EnumASConnections - removing \"%s\" ...", Narrow(name).c_str());
    Connection record;
    {
      std::lock_guard hold(connections_lock_);
      auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) { return c.name == name; });
      if (it == connections_.end()) {
        TraceF("RC_Mod::EnumASConnections - \"%s\" not found !", Narrow(name).c_str());
        return S_FALSE;
      }
      // The record leaves the list under the lock and its cookie is used afterwards, so
      // connections_lock_ is not held during the call to the data manager.
      record = *it;
      connections_.erase(it);
    }
    const HRESULT hr = data_manager_->UnregisterConnection(record.cookie);
    if (FAILED(hr)) {
      TraceF("RC_Mod::EnumASConnections - unregister of \"%s\" failed ! hr %X", Narrow(name).c_str(),
             static_cast<unsigned>(hr));
    }
    ToWatch(false, {name}, {});
    TraceF("RC_Mod::EnumASConnections - \"%s\" removed", Narrow(name).c_str());
    return S_OK;
  }
  TraceF("RC_Mod::EnumASConnections - cleaning up ...");
  std::vector<Connection> old;
  {
    std::lock_guard hold(connections_lock_);
    old.swap(connections_);
  }
  for (const auto& c : old) {
    const HRESULT hr = data_manager_->UnregisterConnection(c.cookie);
    if (FAILED(hr)) {
      TraceF("RC_Mod::EnumASConnections - unregister of \"%s\" FAILED, hr %X", Narrow(c.name).c_str(),
             static_cast<unsigned>(hr));
    }
  }
  if (online_edit_cookie_ != 0) data_manager_->ReleaseOnlineEdit(online_edit_cookie_);
  online_edit_cookie_ = 0;
  TraceF("RC_Mod::EnumASConnections - conn list cleared");
  return S_OK;
}

std::vector<std::u16string> CASHandling::ConnectionNames() {
  std::lock_guard hold(connections_lock_);
  std::vector<std::u16string> names;
  for (const auto& c : connections_) names.push_back(c.name);
  return names;
}

bool CASHandling::StoreConnectionState(const std::u16string& name, LONG state) {
  std::lock_guard hold(connections_lock_);
  for (auto& c : connections_) {
    if (c.name == name) {
      c.state = state;
      return true;
    }
  }
  return false;
}

// The reference is taken under the lock, so the watch stays alive if Setup or Release drops the
// provider meanwhile; a change with the old cookie then gets E_INVALIDARG. The caller must release
// the result. On null, cookie is not written.
IASConnectionWatch* CASHandling::RuntimeProvider(LONG* cookie) {
  std::lock_guard hold(connections_lock_);
  if (runtime_watch_ == nullptr) return nullptr;
  runtime_watch_->AddRef();
  *cookie = runtime_cookie_;
  return runtime_watch_;
}

// Reads the semicolon-separated list from the registry and passes only the difference to the
// watch, so adapters that stay listed keep their entry there. A missing key or a value that is not
// REG_SZ counts as an empty list, which drops the provider.
void CASHandling::UpdateAdapterProvider() {
  char16_t text[513] = {};
  DWORD size = sizeof(text) - sizeof(char16_t);
  std::u16string setting;
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    if (RegQueryValueExW(key, u"AnlagenBusLanMac", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      setting.assign(text, size / sizeof(char16_t));
      while (!setting.empty() && setting.back() == 0) setting.pop_back();
    }
    RegCloseKey(key);
  }
  std::vector<std::u16string> list;
  // Empty parts are skipped: "A;;B" gives A and B, with start going 0, 2, 3, 5. After the last
  // semicolon find returns npos, which min cuts to the size.
  for (size_t start = 0; start <= setting.size();) {
    const size_t end = std::min(setting.find(u';', start), setting.size());
    if (end > start) list.push_back(setting.substr(start, end - start));
    start = end + 1;
  }
  std::lock_guard list_hold(adapter_list_lock_);
  std::vector<std::u16string> removed, added;
  for (const auto& mac : adapters_) {
    if (std::find(list.begin(), list.end(), mac) == list.end()) removed.push_back(mac);
  }
  for (const auto& mac : list) {
    if (std::find(adapters_.begin(), adapters_.end(), mac) == adapters_.end()) added.push_back(mac);
  }
  adapters_ = list;
  std::lock_guard watch_hold(adapter_watch_lock_);
  if (list.empty()) {
    DropProvider(adapter_watch_, adapter_cookie_);
    // adapters_ is empty now as well, so the next non-empty list adds all its names to a new
    // provider.
    adapter_watch_ = nullptr;
    return;
  }
  if (adapter_watch_ == nullptr) adapter_watch_ = NewProvider(u"NICs", &adapter_cookie_);
  for (const auto& mac : removed) CallWatch(adapter_watch_, adapter_cookie_, 1, {mac}, nullptr);
  for (const auto& mac : added) CallWatch(adapter_watch_, adapter_cookie_, 0, {mac}, nullptr);
  // States are also kept for adapters that were not listed when they arrived, so a newly listed
  // one gets its last state here instead of staying at 0, not known.
  std::lock_guard state_hold(adapter_state_lock_);
  for (const auto& mac : adapters_) UpdateAdapter(mac);
}

// Call with the watch and state locks held. An adapter without a stored state is left as it is in
// the watch.
void CASHandling::UpdateAdapter(const std::u16string& mac) {
  auto it = adapter_states_.find(mac);
  if (it == adapter_states_.end() || adapter_watch_ == nullptr) return;
  VARIANT state;
  VariantInit(&state);
  LONG value = 0;
  if (AdapterWatchState(it->second, &value)) {
    V_VT(&state) = VT_I4;
    state.lVal = value;
  }
  // For a state that AdapterWatchState does not map, the VARIANT is empty; the watch refuses it
  // with E_INVALIDARG and keeps the previous state.
  CallWatch(adapter_watch_, adapter_cookie_, 2, {mac}, nullptr, &state);
}

// adapters_ is cleared but adapter_states_ is kept, so a later UpdateAdapterProvider adds all
// names again and replays their states.
void CASHandling::ReleaseAdapterProvider() {
  std::lock_guard list_hold(adapter_list_lock_);
  {
    std::lock_guard watch_hold(adapter_watch_lock_);
    DropProvider(adapter_watch_, adapter_cookie_);
    adapter_watch_ = nullptr;
  }
  adapters_.clear();
}

// Takes the three locks in the same order as UpdateAdapterProvider; another order could deadlock
// the two. The state is stored even when the adapter is not listed, for use once it is.
void CASHandling::AdapterState(const std::u16string& mac, DWORD state) {
  std::lock_guard list_hold(adapter_list_lock_);
  std::lock_guard watch_hold(adapter_watch_lock_);
  std::lock_guard state_hold(adapter_state_lock_);
  adapter_states_[mac] = state;
  if (std::find(adapters_.begin(), adapters_.end(), mac) != adapters_.end()) UpdateAdapter(mac);
}

}  // namespace zyl::redundancy
