/*
 * The module's calls into the product runtime are carried out here, together with the alarm,
 * watchdog, reboot and AS services around them. Bind obtains the runtime's interfaces, writes the
 * first tags and, unless the configuration says standalone, sets up AS handling and starts the
 * "@RM_MASTER" reader; Release undoes this in an order that lets each user finish before its
 * interface goes. The tag interface is shared between threads through Var, which hands out a
 * counted reference under var_lock_. Calls coming back from the services are forwarded to the
 * module, and those for the driver go through WithDriver, where the driver may be null.
 */
#include "redundancy/control/runtime_services.h"

#include <cstdarg>
#include <cstdio>

#include "platform/apartment/activation.h"
#include "platform/apartment/co_init.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "redundancy/control/driver_queues.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/redundancy_state.h"
#include "redundancy/control/tandrel_module.h"

namespace zyl::redundancy {
namespace {

// A one-element array VARIANT of `type` holding `value` (0 for the types
// other than VT_R4).
VARIANT OneElementArray(VARTYPE type, LONG value) {
  // If the array cannot be created, the result stays VT_EMPTY. Otherwise the caller owns the array
  // and frees it with VariantClear. For example, (VT_I4, 1) gives VT_ARRAY | VT_I4 with the single
  // element 1 at index 0.
  VARIANT array;
  VariantInit(&array);
  SAFEARRAY* data = SafeArrayCreateVector(type, 0, 1);
  if (data == nullptr) return array;
  LONG at = 0;
  if (type == VT_R4) {
    // SafeArrayPutElement copies raw bytes of the element type, so the LONG has to become a float
    // first; its own bit pattern would be read as a different number.
    float real = static_cast<float>(value);
    SafeArrayPutElement(data, &at, &real);
  } else if (type == VT_BSTR) {
    // For VT_BSTR the string itself is passed, not its address. The array stores its own copy,
    // which is why the local one is freed right after.
    BSTR name = SysAllocString(u"@RM_MASTER");
    SafeArrayPutElement(data, &at, name);
    SysFreeString(name);
  } else {
    SafeArrayPutElement(data, &at, &value);
  }
  V_VT(&array) = static_cast<VARTYPE>(VT_ARRAY | type);
  array.parray = data;
  return array;
}

}  // namespace

// The alarm and watchdog objects are not created here: until Start has run, CreateAlarm returns
// E_FAIL.
CRuntimeServices::CRuntimeServices(CServiceModule* module)
    : module_(module), tags_(static_cast<IAlarmHost*>(this)) {
  reboot_ = std::make_unique<CAutomaticReboot>(static_cast<IAlarmHost*>(this));
  as_handling_ = std::make_unique<CASHandling>(this);
}

CRuntimeServices::~CRuntimeServices() {
  // Stop uses as_handling_ and reboot_, so both must still exist. The AS handling is then
  // destroyed by hand, while the members declared after it, such as the tags and locks, are still
  // alive; the implicit order would destroy those first.
  Stop();
  as_handling_.reset();
}

void CRuntimeServices::TraceF(DWORD level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer lines are cut to 511 characters plus the terminator.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  module_->Trace(level, line);
}

// ---- redundancy start and stop ----

void CRuntimeServices::Start() {
  if (!alarms_) {
    alarms_ = std::make_unique<CSystemAlarms>(this);
    if (!alarms_->Start()) ErrorTrace("RC_Mod::InitializeRedundancy - create AlarmThread FAILED");
  }
}

void CRuntimeServices::StartWatchdog() {
  if (!watchdog_) {
    watchdog_ = std::make_unique<CHighLoadWatchdog>(this);
    if (!watchdog_->Start()) ErrorTrace("RC_Mod::InitializeRedundancy - create CheckHighLoadThread FAILED");
  }
}

void CRuntimeServices::Stop() {
  // The runtime is let go first, then the watchdog, and the alarm object last; from then on
  // CreateAlarm returns E_FAIL.
  Release();
  if (watchdog_) watchdog_->Stop();
  watchdog_.reset();
  if (alarms_) alarms_->Stop();
  alarms_.reset();
  reboot_->ClearEntries();
}

// ---- runtime binding ----

bool CRuntimeServices::Bound() const {
  std::lock_guard hold(var_lock_);
  return var_ != nullptr;
}

IVar2* CRuntimeServices::Var() {
  std::lock_guard hold(var_lock_);
  // The reference is taken under the lock, so Release cannot drop the last one between reading the
  // pointer and counting it. The caller must release what it gets.
  if (var_ != nullptr) var_->AddRef();
  return var_;
}

bool CRuntimeServices::LoadConfigData() {
  zyl::com::ComPtr<IQvRedAgent> agent;
  HRESULT hr = CoCreateInstance(CLSID_QvRedAgent, nullptr, CLSCTX_ALL, IID_IQvRedAgent, agent.out_void());
  if (FAILED(hr)) {
    TraceF(1, "RC_Mod::LoadConfigData - CoCreate CLSID_QvRedAgent FAILED, hr= %X", static_cast<unsigned>(hr));
    return false;
  }
  zyl::com::ComPtr<IQvRedConfiguration> configuration;
  hr = agent->get_Configuration(configuration.out());
  // A success code without an object counts as a failure too, since the pointer is used next.
  if (FAILED(hr) || !configuration) {
    TraceF(1, "RC_Mod::LoadConfigData - pIQvRedAgent->get_Configuration FAILED, hr = %X",
           static_cast<unsigned>(hr));
    return false;
  }
  VARIANT_BOOL check = VARIANT_FALSE;
  // An unreadable setting means no AS checking, and the function still returns true. False is kept
  // for an unreachable agent or configuration, and check_as_ then keeps its previous value.
  if (FAILED(configuration->get_CheckASConnections(&check))) check = VARIANT_FALSE;
  check_as_.store(check == VARIANT_TRUE);
  TraceF(1, "RC_Mod::LoadConfigData - m_bCheckAS = %d", check_as_.load() ? 1 : 0);
  return true;
}

HRESULT CRuntimeServices::Bind() {
  // Only the tag interface decides this. After a partial Bind without it, the next call runs all
  // the steps again, and the later ones guard themselves against creating their objects twice.
  if (Bound()) {
    TraceF(1, "RC_Mod::InitOstlin - already initialized");
    return S_OK;
  }
  TraceF(1, "RC_Mod::InitOstlin - starting...");
  zyl::com::ComPtr<IQvProjectOrganization> organization;
  HRESULT hr = CoCreateInstance(CLSID_QvProjectOrganization, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IQvProjectOrganization, organization.out_void());
  if (FAILED(hr)) {
    TraceF(0xFFFFFFFF, "RC_Mod::InitOstlin - CoCreate CLSID_QvProjectOrganization FAILED, hr = %X",
           static_cast<unsigned>(hr));
    return hr;
  }
  zyl::com::ComPtr<IUnknown> project;
  hr = organization->FindRunTimeProject(project.out());
  if (FAILED(hr) || !project) {
    TraceF(0xFFFFFFFF, "RC_Mod::InitOstlin - FindRunTimeProject FAILED hr = %X", static_cast<unsigned>(hr));
    // A success code without a project becomes E_POINTER, so that the caller does not take it for
    // a completed binding.
    return FAILED(hr) ? hr : E_POINTER;
  }

  bool partial = false;
  IVar2* var = nullptr;
  hr = CoCreateInstance(CLSID_QvDmRt, nullptr, CLSCTX_LOCAL_SERVER, IID_IVar2, reinterpret_cast<void**>(&var));
  // A missing tag interface is not fatal: the remaining steps still run and the result becomes
  // S_FALSE.
  if (FAILED(hr)) {
    TraceF(0xFFFFFFFF, "RC_Mod::InitOstlin - CoCreate CLSID_QvDmRt FAILED, hr= %X", static_cast<unsigned>(hr));
    partial = true;
  } else {
    {
      // var_ takes over the one reference from CoCreateInstance. The scope has to end before
      // WriteStateTags, which locks the same non-recursive mutex through Var and would otherwise
      // deadlock; it also needs var_ set, or it returns E_FAIL.
      std::lock_guard hold(var_lock_);
      var_ = var;
    }
    tags_.WriteServerName(var, module_->ComputerName());
    WriteStateTags(module_->DriverState());
  }

  if (!module_->StandaloneByConfig()) {
    zyl::com::ComPtr<IQvProjectStorage> storage;
    hr = project->QueryInterface(IID_IQvProjectStorage, storage.out_void());
    if (FAILED(hr)) {
      TraceF(0xFFFFFFFF, "RC_Mod::InitOstlin - QI IID_IQvProjectStorage FAILED, hr = %X", static_cast<unsigned>(hr));
      return hr;
    }
    if (!LoadConfigData()) {
      TraceF(1, "RC_Mod::InitOstlin - LoadConfigData FAILED");
      partial = true;
    }
    BSTR path = nullptr;
    hr = storage->get_ProjectFilePath(&path);
    if (FAILED(hr)) {
      TraceF(0xFFFFFFFF, "RC_Mod::InitOstlin - get_ProjectFilePath FAILED, hr = %X", static_cast<unsigned>(hr));
      return hr;
    }
    // The path is copied into a std::string, so the BSTR can be freed at once. It serves only the
    // trace below.
    const std::string project_path = path != nullptr ? zyl::platform::Utf16ToUtf8Lossy(path) : std::string();
    SysFreeString(path);
    if (check_as_.load()) {
      // New AS connections are coming: the driver waits until their count
      // is stable again before it compares it with the partner's.
      module_->WithDriver([this](CRedundancyDriver* driver) {
        if (driver != nullptr && driver->ASStable()) {
          TraceF(1, "SetupASHandling - Reset AS-Stability");
          driver->SetASUnstable(true);
        }
        return 0;
      });
      // An interface left from an earlier partial Bind is reused. Release drops it.
      if (data_manager_ == nullptr) {
        hr = CoCreateInstance(CLSID_QvDmRt, nullptr, CLSCTX_LOCAL_SERVER, IID_IQvDmRtConnState,
                              reinterpret_cast<void**>(&data_manager_));
        if (FAILED(hr)) {
          TraceF(0xFFFFFFFF, "RC_Mod::SetupASHandling - CoCreate CLSID_QvDmRt FAILED, hr = %X",
                 static_cast<unsigned>(hr));
          data_manager_ = nullptr;
        }
      }
      // When the creation above failed, `hr` still holds its code and is reported below as the
      // result of the set-up. Neither failure sets `partial`.
      hr = data_manager_ != nullptr ? as_handling_->Setup(data_manager_) : hr;
      if (FAILED(hr))
        TraceF(1, "RC_Mod::SetupASHandling - EnumConnections %s FAILED, hr = %X", project_path.c_str(),
               static_cast<unsigned>(hr));
      TraceF(1, "RC_Mod::InitOstlin - SetupASHandling returned hr = %X", static_cast<unsigned>(hr));
      module_->WithDriver([](CRedundancyDriver* driver) {
        if (driver != nullptr) driver->SetASCheckRequest(true);
        return 0;
      });
    } else {
      TraceF(1, "RC_Mod::InitOstlin - checking AS disabled by configuration");
    }
    // Started whether or not AS is checked. Without a tag interface the thread ends by itself, but
    // it stays joinable until Release.
    StartRMMasterThread();
  }
  TraceF(1, "RC_Mod::InitOstlin - done, return hRet = %X", partial ? 1u : 0u);
  // S_FALSE is a success code: FAILED() does not catch it, so a caller has to compare with S_OK to
  // notice a partial binding.
  return partial ? S_FALSE : S_OK;
}

void CRuntimeServices::Release() {
  // Each part is tested by itself because Bind can succeed in part: the tag interface may be
  // missing while the data manager exists.
  const bool bound = Bound() || data_manager_ != nullptr || rm_master_thread_.joinable();
  if (!bound) return;
  TraceF(1, "RC_Mod::ReleaseOstlin - starting...");
  // The AS handling was set up with the raw data_manager_ pointer, so it is released while that
  // reference is still held.
  as_handling_->Release();
  check_as_.store(false);
  // Joined without holding var_lock_, because the thread itself takes that lock in Var.
  StopRMMasterThread();
  IVar2* var = nullptr;
  {
    std::lock_guard hold(var_lock_);
    // After the swap Var returns null to new callers, while those already holding a reference can
    // finish. The COM release happens outside the lock, so nobody waits for it.
    std::swap(var, var_);
  }
  if (var != nullptr) var->Release();
  if (data_manager_ != nullptr) data_manager_->Release();
  data_manager_ = nullptr;
  TraceF(1, "RC_Mod::ReleaseOstlin - done");
}

HRESULT CRuntimeServices::WriteStateTags(int rcei) {
  // The extra reference keeps the interface alive during the write, even if Release runs on the
  // main thread meanwhile.
  IVar2* var = Var();
  if (var == nullptr) return E_FAIL;
  const HRESULT hr = tags_.WriteState(var, rcei, module_->ComputerName(), module_->PartnerName());
  var->Release();
  return hr;
}

// ---- the "@RM_MASTER" reader ----

void CRuntimeServices::StartRMMasterThread() {
  if (rm_master_thread_.joinable()) return;
  // A manual-reset event, initially unset: a stop requested before the thread reaches its wait
  // stays signalled and is not lost. It is created first because the thread waits on it.
  rm_master_stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (rm_master_stop_ == nullptr) return;
  rm_master_thread_ = std::thread([this] { RMMasterThread(); });
}

void CRuntimeServices::StopRMMasterThread() {
  // A thread that returned early is joinable as well, so its event handle is also closed here.
  // Closing comes after the join, since the thread may be waiting on the handle until then.
  if (!rm_master_thread_.joinable()) return;
  SetEvent(rm_master_stop_);
  // The thread's calls into the runtime are bounded by the remoting's own
  // call time-out; its wait ends with the stop event.
  rm_master_thread_.join();
  CloseHandle(rm_master_stop_);
  rm_master_stop_ = nullptr;
}

void CRuntimeServices::RMMasterThread() {
  CCoInit apartment(COINIT_MULTITHREADED);
  if (FAILED(apartment.result())) {
    TraceF(1, "RC_Mod::CheckRMMasterThread - CoInitializeEx FAILED, hr = %X",
           static_cast<unsigned>(apartment.result()));
    return;
  }
  TraceF(1, "RC_Mod::CheckRMMasterThread - starting...");
  // The thread holds its own reference until it returns, independent of var_.
  IVar2* var = Var();
  if (var == nullptr) {
    TraceF(0xFFFFFFFF, "RC_Mod::CheckRMMasterThread - FAILED to get IVar2 from GIT, hr = %X",
           static_cast<unsigned>(E_FAIL));
    return;
  }
  // The tags are written once before the cyclic read is requested. A failure is only traced and
  // does not stop the reader.
  HRESULT hr = WriteStateTags(DriverState());
  TraceF(1, "RC_Mod::CheckRMMasterThread - initializing DM-vars, hr:%X", static_cast<unsigned>(hr));
  IReadVarAsyncCallback2* sink = nullptr;
  hr = zyl::com::CreateObject<CReadVarRMMaster2>(nullptr, &sink, static_cast<IRMMasterHost*>(this));
  if (FAILED(hr)) {
    TraceF(0xFFFFFFFF, "RC_Mod::CheckRMMasterThread - CoCreate CReadVarRMMaster2 FAILED, hr = %X",
           static_cast<unsigned>(hr));
    var->Release();
    return;
  }
  // The request covers one tag, so each parameter is an array of one element, index 0 of each
  // belonging to "@RM_MASTER".
  VARIANT names = OneElementArray(VT_BSTR, 0);
  VARIANT flags = OneElementArray(VT_I4, 0);
  VARIANT options = OneElementArray(VT_I4, 0);
  VARIANT cycle_times = OneElementArray(VT_R4, 0);
  VARIANT modes = OneElementArray(VT_I4, 1);
  VARIANT values, errors, reserved;
  VariantInit(&values);
  VariantInit(&errors);
  VariantInit(&reserved);
  // VT_ERROR with DISP_E_PARAMNOTFOUND is the Automation convention for an optional argument left
  // out.
  V_VT(&reserved) = VT_ERROR;
  reserved.scode = DISP_E_PARAMNOTFOUND;
  LONG request = 0;
  hr = var->ReadVarCyclic(names, flags, options, sink, 0, cycle_times, modes, &values, &request, &errors, reserved);
  // Inputs and outputs are freed on success and failure alike. `reserved` is left out because it
  // holds only a code and owns no memory.
  for (VARIANT* v : {&names, &flags, &options, &cycle_times, &modes, &values, &errors}) VariantClear(v);
  if (FAILED(hr)) {
    TraceF(1, "RC_Mod::CheckRMMasterThread - ReadVarCyclic FAILED : hr %X", static_cast<unsigned>(hr));
  } else {
    TraceF(1, "RC_Mod::CheckRMMasterThread - ReadVarCyclic operating ... (hr = %X)", static_cast<unsigned>(hr));
    // The runtime calls the sink on threads of this apartment; this thread
    // only waits for its end.
    WaitForSingleObject(rm_master_stop_, INFINITE);
    // `request` is used only on this branch, where the call succeeded. Cancelling comes before the
    // sink's reference is given up.
    var->Cancel(request);
    TraceF(1, "RC_Mod::CheckRMMasterThread - ReadVarCyclic cancelled");
  }
  sink->Release();
  var->Release();
  TraceF(1, "RC_Mod::CheckRMMasterThread - done");
}

// ---- alarms and reboot ----

HRESULT CRuntimeServices::CreateAlarm(DWORD state, DWORD number, const std::vector<std::u16string>& texts) {
  CSystemAlarms* alarms = alarms_.get();
  if (alarms == nullptr) return E_FAIL;
  // Missing texts become empty strings: one text gives (text, ""). Three texts select
  // CreateAlarmEx, and a fourth or later one is ignored. `empty` is a named local because the
  // references below may bind to it.
  const std::u16string empty;
  const std::u16string& first = texts.size() > 0 ? texts[0] : empty;
  const std::u16string& second = texts.size() > 1 ? texts[1] : empty;
  if (texts.size() > 2) return alarms->CreateAlarmEx(state, number, first, second, texts[2]);
  return alarms->CreateAlarm(state, number, first, second);
}

RebootOutcome CRuntimeServices::RestartComputer(const std::map<std::u16string, RebootWish>& wishes) {
  // Wishes of an earlier request are dropped first, so only the products in this map take part in
  // the decision.
  reboot_->ClearEntries();
  for (const auto& [product, wish] : wishes) reboot_->SetAutoReboot(product, wish.enabled, wish.delay, wish.reason);
  return reboot_->RestartComputer();
}

void CRuntimeServices::AdapterProvider(bool update) {
  if (update) {
    as_handling_->UpdateAdapterProvider();
  } else {
    as_handling_->ReleaseAdapterProvider();
  }
}

void CRuntimeServices::AdapterState(const WCHAR* mac, DWORD state) { as_handling_->AdapterState(mac, state); }

// ---- hosts ----

void CRuntimeServices::Trace(DWORD level, const std::string& line) { module_->Trace(level, line); }

void CRuntimeServices::ErrorTrace(const std::string& line) { module_->ErrorTrace(line); }

HRESULT CRuntimeServices::RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) {
  // Through the module, which traces every system alarm with its texts.
  return module_->RaiseAlarm(number, texts);
}

std::u16string CRuntimeServices::ComputerName() { return module_->ComputerName(); }

void CRuntimeServices::DriverFault() { module_->DriverFault(); }

int CRuntimeServices::DriverState() { return module_->DriverState(); }

void CRuntimeServices::UptimeInput(bool saturate) {
  // Without a driver the input is dropped; the 0 only gives WithDriver a result to return.
  module_->WithDriver([saturate](CRedundancyDriver* driver) {
    if (driver != nullptr) driver->UptimeInput(saturate);
    return 0;
  });
}

HRESULT CRuntimeServices::TrySetState(int state, DWORD wait_periods) {
  // Bounded by the driver (three cool-down periods at most); the main
  // thread waits that long at most before it can take the driver away.
  return module_->WithDriver([&](CRedundancyDriver* driver) {
    return driver != nullptr ? driver->TrySetState(state, wait_periods, u"", u"") : E_FAIL;
  });
}

void CRuntimeServices::BroadcastState() { module_->PostToMain(WM_BROADCAST_STATE, 2, 0); }

bool CRuntimeServices::Standalone() { return module_->StandaloneByConfig(); }

void CRuntimeServices::PostASInput(LONG providers, DWORD good) {
  // Only posted, so the calling thread does not wait for the main thread to handle it. A negative
  // `providers` is sign-extended and comes back unchanged when WPARAM is cast to LONG.
  module_->PostToMain(WM_AS_INPUT, static_cast<WPARAM>(providers), static_cast<LPARAM>(good));
}

}  // namespace zyl::redundancy
