// The module's redundancy start and stop, and what the driver, the RPC
// handler, the redundancy LAN, the broadcast and the supervision ask of the
// module.
#include <cstdarg>

#include "distconfig.h"
#include "monitor/vigrem/adapter_record.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/module/library_binding.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "redundancy/control/app_connect.h"
#include "redundancy/control/as_connection_watch.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/tandrel_container.h"
#include "redundancy/control/rpc_handler.h"
#include "redundancy/control/runtime_services.h"
#include "redundancy/control/serial_port.h"
#include "redundancy/control/tandrel_diagnosis.h"
#include "redundancy/control/tandrel_module.h"
#include "platform/base/format.h"
#include "redundancy/control/redundancy_state.h"
#include "redundancy/control/telegram/partner_info.h"

namespace zyl::redundancy {
namespace {

// Compares computer names, folding only the letters a to z, so "pc01" equals "PC01" while other
// letters must match exactly. The length comes from the BSTR itself, and a null BSTR matches
// nothing.
bool SameNameNoCase(const std::u16string& a, const BSTR b) {
  if (b == nullptr) return false;
  std::u16string other(b, SysStringLen(b));
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = other[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---- terminal-bus check ----

TerminalBusCheck CheckTerminalBusAddress() {
  // Walks the adapter table in shared memory and looks for a terminal-bus adapter without a usable
  // address. If the library or the table is not available, the result goes back as constructed, so
  // an impossible check does not count as a failed one.
  TerminalBusCheck result;
  DWORD (*is_zyl_adapter)(const WCHAR*) = nullptr;
  const zyl::platform::LibraryEntryPoint entries[] = {
      zyl::platform::RequiredEntry("IsZylAdapter", &is_zyl_adapter)};
  zyl::platform::LibraryBinding binding;
  if (FAILED(binding.Bind("Plonder.dll", entries, zyl::platform::LibraryPlace::kAsNamed)))
    return result;
  vigrem::CShmAdapterMap map;
  if (FAILED(map.Lock())) return result;
  for (auto* entry = map.GetFirstEntry(); entry != nullptr; entry = map.GetNextEntry(entry)) {
    const vigrem::CAdapter& adapter = entry->value;
    WCHAR mac[64];
    std::copy(std::begin(adapter.m_wszMac), std::end(adapter.m_wszMac), mac);
    // Cuts the copy at its last place, so that IsZylAdapter gets a terminated string even if the
    // shared entry holds none.
    mac[63] = 0;
    // A non-zero answer skips the adapter; the address check below applies to the remaining ones.
    if (is_zyl_adapter(mac) != 0) continue;
    WCHAR address[64];
    std::copy(std::begin(adapter.m_wszIP), std::end(adapter.m_wszIP), address);
    address[63] = 0;
    // Stored before the test, so that after the break it is the address of the failing adapter,
    // which the caller puts into its trace.
    result.address = address;
    // Fails on an automatic private address, or on DHCP without a connected medium. An adapter
    // with a fixed address and an unplugged cable passes, since its address stays valid.
    if (adapter.m_bApipa != 0 || (adapter.m_bDhcp != 0 && adapter.m_bMediaConnected == 0)) {
      result.failed = true;
      break;
    }
  }
  // Reached from the break as well, so the table is unlocked on each path that locked it.
  map.Unlock();
  return result;
}

// ---- ReadDCF ----

HRESULT CServiceModule::ReadDCF() {
  // Finds this computer in the table of redundant hosts and derives its role: 2 if its name is in
  // the first column, 3 if in the second, 1 if in neither. With a row PC01, PC02, PC01 gets role 2
  // and partner PC02, and PC02 gets role 3 and partner PC01. On failure default_state_ is left as
  // it was, and the caller must choose a state.
  VARIANT hosts;
  VariantInit(&hosts);
  {
    zyl::com::ComPtr<IDistConfAdmin> admin;
    HRESULT hr = CoCreateInstance(CLSID_DistribConfig, nullptr, CLSCTX_ALL, IID_IDistConfAdmin,
                                  admin.out_void());
    if (FAILED(hr)) {
      TraceF(0xFFFFFFFF, "RC_Mod::ReadDCF - CoCreate CLSID_DistribConfig FAILED, hr = %X",
             static_cast<unsigned>(hr));
      return hr;
    }
    hr = admin->GetRedundantHosts(&hosts);
    if (FAILED(hr)) {
      TraceF(0xFFFFFFFF, "RC_Mod::ReadDCF - GetRedundantHosts FAILED, hr = %X",
             static_cast<unsigned>(hr));
      VariantClear(&hosts);
      return hr;
    }
  }
  // With VT_BYREF the union would hold a pointer to the array pointer, so reading parray would be
  // wrong; such an answer is refused together with non-arrays and null.
  if ((hosts.vt & VT_ARRAY) == 0 || (hosts.vt & VT_BYREF) != 0 || hosts.parray == nullptr) {
    TraceF(0xFFFFFFFF, "RC_Mod::ReadDCF - DCF entry invalid");
    VariantClear(&hosts);
    // A plain 87 would read as success: the failure is an HRESULT.
    return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  }
  SAFEARRAY* table = hosts.parray;
  LONG lower = 0, upper = -1;
  // The answer comes from another component: a table that is not two
  // columns of VARIANTs is refused, not read past its bounds.
  LONG column_lower = 0, column_upper = -1;
  // The column test needs an upper bound at least one above the lower: bounds 0 to 1 pass, 0 to 0
  // are refused. The bounds are used as reported, so a table that starts at 1 works too.
  if (SafeArrayGetDim(table) != 2 || (hosts.vt & VT_TYPEMASK) != VT_VARIANT ||
      FAILED(SafeArrayGetLBound(table, 1, &lower)) || FAILED(SafeArrayGetUBound(table, 1, &upper)) ||
      FAILED(SafeArrayGetLBound(table, 2, &column_lower)) ||
      FAILED(SafeArrayGetUBound(table, 2, &column_upper)) || column_upper - column_lower < 1) {
    TraceF(0xFFFFFFFF, "RC_Mod::ReadDCF - FAILED: invalid SafeArray");
    VariantClear(&hosts);
    return E_INVALIDARG;
  }
  int state = 1;
  // The first row that names this computer decides. An empty table, whose upper bound lies below
  // the lower, skips the loop and leaves the role at 1.
  for (LONG i = lower; i <= upper; ++i) {
    VARIANT first, second;
    // SafeArrayGetElement hands out copies, which the two VariantClear calls at the end of the
    // loop release. Its result is not looked at: an element that was not delivered stays VT_EMPTY
    // and matches no name.
    VariantInit(&first);
    VariantInit(&second);
    LONG at_first[2] = {i, column_lower};
    LONG at_second[2] = {i, column_lower + 1};
    SafeArrayGetElement(table, at_first, &first);
    SafeArrayGetElement(table, at_second, &second);
    if (first.vt == VT_BSTR && SameNameNoCase(computer_name_, first.bstrVal)) {
      // The partner's name is cut to 15 characters, the longest NetBIOS computer name.
      if (second.vt == VT_BSTR && second.bstrVal != nullptr)
        partner_name_.assign(second.bstrVal, std::min<UINT>(SysStringLen(second.bstrVal), 15));
      state = 2;
    } else if (second.vt == VT_BSTR && SameNameNoCase(computer_name_, second.bstrVal)) {
      if (first.vt == VT_BSTR && first.bstrVal != nullptr)
        partner_name_.assign(first.bstrVal, std::min<UINT>(SysStringLen(first.bstrVal), 15));
      state = 3;
    }
    VariantClear(&first);
    VariantClear(&second);
    if (state != 1) break;
  }
  VariantClear(&hosts);
  default_state_.store(state);
  TraceF(1, "RC_Mod::ReadDCF - m_eRCE_DefaultState=%d, m_szPartnerName=\"%s\"", state,
         zyl::platform::Utf16ToUtf8Lossy(partner_name_).c_str());
  return S_OK;
}

// ---- start ----

HRESULT CServiceModule::InitializeRedundancy() {
  // Starts redundancy in the order its parts depend on each other: role, terminal-bus check,
  // driver, RPC handler, the other partner links, then the broadcast thread. A second call while
  // redundancy runs changes nothing and succeeds.
  if (initialised_) return S_OK;
  viewer_runs_.store(EventExistsForModule(u"Global\\Tandrel:DiagAppStarted"));
  if (viewer_runs_.load() && diag_) diag_->ReadSettings();
  TraceF(1, "RC_Mod::InitializeRedundancy...");
  // CleanUpRedundancy leaves this event set; without the reset a restarted broadcast thread would
  // find its stop signal at once.
  ResetEvent(stop_broadcast_);
  // Set before anything can fail, so that CleanUpRedundancy does its full work even after a start
  // that broke off halfway.
  initialised_ = true;
  runtime_->Start();

  HRESULT hr = ReadDCF();
  // Remembered apart from the role, because role 1 also means a computer that belongs to no pair.
  // Further down the flag decides between fault (4) and standalone (1).
  read_dcf_failed_ = FAILED(hr);
  if (read_dcf_failed_) {
    TraceF(0xFFFFFFFF, "RC_Mod::InitializeRedundancy - !!! FATAL : ReadDCF failed hr = %X !!!",
           static_cast<unsigned>(hr));
    default_state_.store(1);
  }
  const int configured = default_state_.load();
  // Only a paired server is checked. A bad bus address replaces its role by 4, and the later test
  // for 2 or 3 then skips the RPC client, the serial link and the redundancy LAN.
  if (configured == 2 || configured == 3) {
    TerminalBusCheck bus = CheckTerminalBusAddress();
    if (bus.failed) {
      default_state_.store(4);
      TraceF(0xFFFFFFFF,
             "Inavlid IP Address (%s) (APIPA) on Terminal Bus. Probably the network cable is "
             "unplugged! -> set RCE_DefaultState=RCE_FAULT",
             zyl::platform::Utf16ToUtf8Lossy(bus.address).c_str());
    }
  }
  // Values outside 2 to 4 become 1, so the driver is constructed with a number from 1 to 4.
  const int start_state = default_state_.load() >= 2 && default_state_.load() <= 4
                              ? default_state_.load()
                              : 1;
  if (start_state != configured && configured != 1) {
    TraceF(1, "RC_Mod::InitializeRedundancy - Default RCE state changed: %d -> %d", configured,
           start_state);
  } else {
    TraceF(1, "RC_Mod::InitializeRedundancy - Default states: RCE:%d RCEI:%s",
           default_state_.load(), StateText(start_state));
  }

  RequestDiagnosis(WM_DIAG_TITLE);
  try {
    query_alive_ = std::make_unique<CQueryAlive>(this);
    // The unique_ptr owns the object, while the atomic pointer is what other threads read. It is
    // stored after construction has finished, so they see either null or a complete object; the
    // driver, the port and the links follow the same pattern.
    query_alive_ptr_.store(query_alive_.get());
    broadcast_ = std::make_unique<CStateBroadcast>(this, kTandrelVersion);
    DriverEnvironment environment;
    environment.host = this;
    environment.diag_thread_id = diag_ ? diag_->WriterThreadId() : 0;
    driver_ = std::make_unique<CRedundancyDriver>(start_state, environment);
    driver_port_ = std::make_unique<CDriverPort>(driver_.get());
    {
      // Taken because COM threads read driver_ptr_ under this lock, and CleanUpRedundancy takes
      // the pointer away under it.
      std::lock_guard<std::mutex> hold(members_lock_);
      driver_ptr_.store(driver_.get());
    }
    driver_port_ptr_.store(driver_port_.get());
    // Created after the driver and its port are published, so that a partner call arriving once
    // the server runs already finds them.
    rpc_handler_ = std::make_unique<CRPCHandler>(partner_name_, this);
    rpc_ptr_.store(rpc_handler_.get());
    rpc_handler_->Start();
    rpc_handler_->StartServer();
    const int role = default_state_.load();
    if (role == 2 || role == 3) {
      if (rpc_handler_->StartClient()) CreateConnectToPartnerThread(false);
      // A CommPort of 0 means no serial link. The port object is only created here; the broadcast
      // thread opens it later through OpenSerialLinkStep.
      if (settings_.CommPort != 0) {
        serial_ = std::make_unique<CSerialPort>(computer_name_, partner_name_, diagnosis_);
        serial_ptr_.store(serial_.get());
      }
      lan_ = std::make_unique<CReduLan>(this);
      lan_->readConfig();
      lan_->init(partner_name_);
      lan_ptr_.store(lan_.get());
    }
    // Standalone and fault are entered at once, forced and without telling the partner. A paired
    // server is given no state here; it gets a countdown in pacer ticks instead, taken from the
    // Countdown setting.
    if (start_state == 1) {
      driver_->InternalInput(read_dcf_failed_ ? 4 : 1, false, true);
    } else if (start_state == 4) {
      driver_->InternalInput(4, false, true);
    } else {
      driver_->SetDisconnectCountdown(static_cast<int>(settings_.Countdown));
    }
    driver_->NetworkInput(rpc_handler_->GatewayReachable());

    CStateBroadcast* broadcast = broadcast_.get();
    CQueryAlive* query_alive = query_alive_.get();
    // The raw pointers stay valid because CleanUpRedundancy joins this thread, and a later start
    // replaces the two objects only after that. The cycle counter lives in the thread's own
    // function, so a restart counts from 0 again.
    broadcast_thread_ = std::thread([this, broadcast, query_alive] {
      DWORD serial_cycles = 0;
      broadcast->RunThread(running_event_, stop_broadcast_, settings_.HealthCheckInterval,
                           [this, query_alive, &serial_cycles] {
                             OpenSerialLinkStep(&serial_cycles);
                             query_alive->Cycle();
                           });
    });
    runtime_->StartWatchdog();
    // Set last, when the driver, the links and the broadcast thread exist; CleanUpRedundancy
    // resets it first.
    SetEvent(running_event_);
  } catch (const std::exception&) {
    // Whatever was created before the exception stays in place with initialised_ set, and
    // CleanUpRedundancy takes it down.
    hr = E_FAIL;
  }
  TraceF(1, "RC_Mod::InitializeRedundancy - done, hr:%X", static_cast<unsigned>(hr));
  // May carry the failure of ReadDCF although the driver was started in fault. A failed result
  // therefore does not mean that nothing runs, and a stop is still needed.
  return hr;
}

// Called once per broadcast cycle. With Countdown 10 the limit is 5: four calls only count, the
// fifth tries to open the port, and a failure sets the counter to 0, so that the next try comes
// five calls later. With Countdown 0 or 1 the limit is 0 and no try is made.
void CServiceModule::OpenSerialLinkStep(DWORD* cycles) {
  // Counts cycles up to "Countdown"/2; after a successful open it stays
  // there and the port is left alone.
  const DWORD due = settings_.Countdown / 2;
  if (*cycles >= due) return;
  if (++*cycles < due) return;
  CSerialPort* serial = serial_ptr_.load();
  CRedundancyDriver* driver = driver_ptr_.load();
  if (serial == nullptr || driver == nullptr) return;
  // Read again at each try, so a port number changed since the start takes effect; the value
  // loaded earlier is the fallback.
  const DWORD port = ReadSettingDword(u"CommPort", settings_.CommPort);
  if (port == 0) return;
  if (!serial->COM(static_cast<int>(port), 19200, 2, 8, 0)) {
    TraceF(1, "RC_Mod::BroadcastThread - failed to open COM%u !", static_cast<unsigned>(port));
    *cycles = 0;
    return;
  }
  // The callbacks keep a plain driver pointer. This holds because CleanUpRedundancy stops the
  // listening and deletes the serial port before it deletes the driver.
  if (!serial->StartListen(
          [driver](const WCHAR* text, size_t length, int source) {
            driver->PartnerInput(text, length, source);
          },
          [driver](bool status, const DWORD* flags) {
            CRedundancyDriver::SerialCB(status, flags, driver);
          })) {
    TraceF(1, "RC_Mod::BroadcastThread - StartListen to COM%u FAILED !",
           static_cast<unsigned>(port));
    // The port was opened above and must be closed again, because the next try opens it anew.
    serial->Close();
    *cycles = 0;
  }
}

// Runs Connect2Partner on its own thread, one at a time. True means that such a thread is running
// or was started; if one was already running, the `update` of this call has no effect. False is
// returned once the main loop has ended.
bool CServiceModule::CreateConnectToPartnerThread(bool update) {
  if (MainLoopEnded()) {
    TraceF(1, "RC_Mod::CreateConnectToPartnerThread - m_hExitMainloop signaled");
    return false;
  }
  if (connect_running_.load()) {
    TraceF(1,
           "RC_Mod::CreateConnectToPartnerThread - CreateConnectToPartnerThread, Thread already "
           "running");
    return true;
  }
  // A finished thread remains joinable until it is joined, and assigning a new std::thread over a
  // joinable one would end the process.
  if (connect_thread_.joinable()) connect_thread_.join();
  // Set by the caller before the thread exists, so that a following call cannot miss a thread that
  // has not begun to run.
  connect_running_.store(true);
  connect_thread_ = std::thread([this, update] {
    TraceF(1, "RC_Mod::ConnectToPartnerThreadProc - starting ...");
    // The handler lives until this thread has been joined (clean-up).
    if (CRPCHandler* rpc = rpc_ptr_.load()) rpc->Connect2Partner(update);
    TraceF(1, "RC_Mod::ConnectToPartnerThreadProc - done");
    connect_running_.store(false);
  });
  return true;
}

// ---- stop ----

HRESULT CServiceModule::CleanUpRedundancy(bool terminate) {
  // Takes redundancy down against the direction of use: signals and threads first, then the links,
  // then the driver, and last the RPC handler that the driver's threads still use. Without a
  // preceding start only the synchronization is cleared.
  if (initialised_) {
    TraceF(1, "RC_Mod::CleanUpRedundancy...");
    ResetEvent(running_event_);
    if (broadcast_) broadcast_->ClearFlags();
    // The telegram has to leave here, while the RPC handler is still connected; Shutdown follows
    // further down.
    if (rpc_handler_)
      rpc_handler_->SendToPartnerClient(
          WriteBareTelegram(kUnsequencedTelegram, u'q', true, computer_name_));
    // Still needs the driver, which learns from it that the runtime is gone and the AS count is 0.
    ReleaseRuntime();
    SetEvent(stop_broadcast_);
    // The broadcast thread's waits all end with the stop event; its cycle
    // is bounded by its own calls.
    if (broadcast_thread_.joinable()) broadcast_thread_.join();
    // The applications' threads use the driver: they end (or are left
    // within their bound, holding their own references) before it goes.
    Applications().DisconnectingAll();
    AdminLists().Clear();
    // Comes after the join of the broadcast thread, because that thread is the one that opens the
    // port and starts the listening; stopping earlier could be undone by its next cycle.
    if (serial_) serial_->StopListen();
    // Shut down but not yet deleted: the connect thread may still be inside Connect2Partner and is
    // joined on the next line.
    if (rpc_handler_) rpc_handler_->Shutdown();
    if (connect_thread_.joinable()) connect_thread_.join();
    // The alarm thread and the watchdog end before the driver goes; the
    // products' reboot wishes are forgotten with the administration's lists.
    runtime_->Stop();
    // Threads that end within their own bounds: the broadcast, connect and
    // RPC threads are joined above; there is nothing left to terminate.
    (void)terminate;
    // Every user of a link ends before it is deleted: the LAN and the serial
    // link feed the driver, the driver's threads use the RPC handler.
    lan_ptr_.store(nullptr);
    if (lan_) lan_->cleanup();
    lan_.reset();
    serial_ptr_.store(nullptr);
    serial_.reset();
    {
      // CurrentStates and StateDocument use the driver while they hold this lock. Once the pointer
      // is cleared under it, neither can still be working with the driver that is deleted below.
      std::lock_guard<std::mutex> hold(members_lock_);
      driver_ptr_.store(nullptr);
    }
    driver_port_ptr_.store(nullptr);
    driver_.reset();
    driver_port_.reset();
    rpc_ptr_.store(nullptr);
    rpc_handler_.reset();
    initialised_ = false;
    if (broadcast_) broadcast_->ForgetLastState();
    if (EventExistsForModule(u"Global\\Tandrel:DiagAppStarted")) {
      if (diag_) diag_->ReadSettings();
      RequestDiagnosis(WM_DIAG_STATE_CHANGED);
      RequestDiagnosis(WM_DIAG_TITLE);
    }
  }
  // query_alive_ and broadcast_ outlive the stop and are replaced by the next start, so the old
  // synchronization marks have to be cleared by hand.
  if (query_alive_) query_alive_->ClearSynchronization();
  TraceF(1, "RC_Mod::CleanUpRedundancy - done, hr:%X", 0u);
  return S_OK;
}

// ---- what others ask of the module ----

bool CServiceModule::EventExistsForModule(const char16_t* name) {
  // Asks only whether the named event exists, not whether it is set. An event that may not be
  // opened counts as absent.
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

void CServiceModule::CurrentStates(ULONG* my_state, ULONG* partner_state) {
  // COM threads: the main thread takes the driver away under the same lock.
  std::lock_guard<std::mutex> hold(members_lock_);
  // Without a driver both states are 0. The two getters lock one after the other, so the pair may
  // span a state change; ReadDriverState shows how to get values that belong together.
  CRedundancyDriver* driver = driver_ptr_.load();
  *my_state = driver != nullptr ? static_cast<ULONG>(driver->MyState()) : 0;
  *partner_state = driver != nullptr ? static_cast<ULONG>(driver->PartnerState()) : 0;
}

int CServiceModule::DriverState() {
  CRedundancyDriver* driver = driver_ptr_.load();
  return driver != nullptr ? driver->MyState() : 0;
}

bool CServiceModule::RuntimeBound() {
  CQueryAlive* query_alive = query_alive_ptr_.load();
  return query_alive != nullptr && query_alive->RuntimeBound();
}

bool CServiceModule::ApplicationsSynchronized() {
  CQueryAlive* query_alive = query_alive_ptr_.load();
  // Unlike its neighbours this answers true without a CQueryAlive: with nobody tracking the
  // applications, none is reported as out of step.
  return query_alive == nullptr || query_alive->ApplicationsSynchronized();
}

bool CServiceModule::CooperatingProductOnline() {
  CQueryAlive* query_alive = query_alive_ptr_.load();
  return query_alive != nullptr && (query_alive->BrewmarkOnline() || query_alive->WayfoldOnline());
}

bool CServiceModule::ProjectComputerIsServer() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\OSTLIN_PROJECT_COMPUTER_IS_A_SERVER");
  if (event == nullptr) return false;
  // The event must exist and also be set; the wait of 0 ms reads its state without blocking.
  bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

void CServiceModule::SetNetworkDown(bool down) {
  if (down) {
    SetEvent(network_down_);
  } else {
    ResetEvent(network_down_);
  }
}

HRESULT CServiceModule::CreateAlarm(DWORD kind, DWORD number,
                                    const std::vector<std::u16string>& texts) {
  // Traced with its texts, and queued for the alarm thread, which runs
  // while redundancy runs.
  std::string line = "RC_Mod::Alarm - kind " + std::to_string(kind) + " number " +
                     std::to_string(number);
  for (const auto& text : texts) line += " [" + zyl::platform::Utf16ToUtf8Lossy(text) + "]";
  Trace(1, line);
  CRuntimeServices* runtime = runtime_.get();
  return runtime != nullptr ? runtime->CreateAlarm(kind, number, texts) : E_FAIL;
}

HRESULT CServiceModule::RaiseAlarm(DWORD number, const std::u16string& text) {
  return CreateAlarm(kAlarmCome, number, {text});
}

HRESULT CServiceModule::RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) {
  return CreateAlarm(kAlarmCome, number, texts);
}

std::vector<IsolationVeto> CServiceModule::IsolationVetoes() {
  // The products that disabled the isolation through the administration.
  std::vector<IsolationVeto> vetoes;
  for (const auto& [product, reason] : AdminLists().IsolationDisabled())
    vetoes.push_back({product, reason});
  return vetoes;
}

void CServiceModule::SignalIsolation() {
  // Opens the event but does not create it, so the call has no effect unless another process or
  // component has created it.
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\IsolateServerOnFault");
  if (event == nullptr) return;
  SetEvent(event);
  CloseHandle(event);
}

void CServiceModule::RestartComputer() {
  // The products' wishes as the administration holds them now.
  std::map<std::u16string, RebootWish> wishes;
  for (const auto& [product, entry] : AdminLists().AutoReboot())
    wishes[product] = RebootWish{entry.enabled, entry.delay, entry.reason};
  if (CRuntimeServices* runtime = runtime_.get()) runtime->RestartComputer(wishes);
}

bool CServiceModule::AsCheckConfigured() {
  CRuntimeServices* runtime = runtime_.get();
  return runtime != nullptr && runtime->CheckAS();
}

// Reports the loss of the runtime to the driver as ordinary inputs, so the value falls by the
// runtime's weight, 4 by default. The driver may be absent, for instance after a failed start.
void CServiceModule::ReleaseRuntime() {
  runtime_->Release();
  if (driver_) {
    driver_->ASInput(0, 0);
    driver_->OstlinInput(false);
  }
}

// The request flag is cleared only after a completed check. The early returns, for no AS provider,
// no driver, state 0 or a standalone role, leave it as it is.
void CServiceModule::CheckAS() {
  if (CountASConnections().providers == 0) return;
  if (!driver_ || DriverState() == 0 || default_state_.load() == 1) {
    TraceF(1, "RC_Mod::Run - WM_CHECK_AS skip due internal conditions[myState:%d, defaultState:%d]",
           DriverState(), default_state_.load());
    return;
  }
  // Read before CheckASPref runs, so that only a change of the preference is traced.
  const int before = driver_->ASPref();
  const int after = driver_->CheckASPref();
  if (after != before) TraceF(1, "RC_Mod::Run - WM_CHECK_AS : pref AS conn: %d", after);
  driver_->SetASCheckRequest(false);
}

void CServiceModule::PacerFailed() {
  LogEvent(LogType::kError, u"RC_Mod - the pacer timer cannot be created");
}

// The three link getters return null before the start, after the stop and for links that are not
// configured. The serial and LAN pointers are cleared while the driver still exists, so the driver
// has to cope with null at any call.
IPartnerRpcLink* CServiceModule::RpcLink() { return rpc_ptr_.load(); }

IPartnerSerialLink* CServiceModule::SerialLink() { return serial_ptr_.load(); }

IPartnerLanLink* CServiceModule::LanLink() { return lan_ptr_.load(); }

bool CServiceModule::ApplicationString(std::u16string* out) {
  *out = Applications().ApplicationString();
  return true;
}

IRPCDriverPort* CServiceModule::DriverPort() { return driver_port_ptr_.load(); }

void CServiceModule::AdapterState(const WCHAR* mac, DWORD state) {
  if (CRuntimeServices* runtime = runtime_.get()) runtime->AdapterState(mac, state);
}

void CServiceModule::ReduLanStatus(bool available) {
  if (CRedundancyDriver* driver = driver_ptr_.load())
    CRedundancyDriver::ReduLanStatus(available, driver);
}

bool CServiceModule::ReduLanInput() {
  CRedundancyDriver* driver = driver_ptr_.load();
  return driver != nullptr && driver->IsLinkUp(LINK_REDU_LAN);
}

void CServiceModule::PartnerInput(const WCHAR* text, size_t length) {
  // The LAN is cleaned up before the driver is deleted.
  if (CRedundancyDriver* driver = driver_ptr_.load())
    driver->PartnerInput(text, length, SOURCE_REDU_LAN);
}

bool CServiceModule::ReadDriverState(int* rcei, int* public_state, DWORD* committed) {
  CRedundancyDriver* driver = driver_ptr_.load();
  if (driver == nullptr) return false;
  // Held across the three reads so that they describe one moment; the getters take the same
  // re-entrant lock again. Without a driver the outputs stay untouched and the result is false.
  driver->Lock();
  *rcei = driver->MyState();
  *public_state = static_cast<int>(driver->PublicState());
  *committed = driver->Committed();
  driver->Unlock();
  return true;
}

void CServiceModule::SendState(int rcei, bool only_changes) {
  if (CRPCHandler* rpc = rpc_ptr_.load()) rpc->SendState(rcei, kNoRpcLink, only_changes);
}

void CServiceModule::SendVersion(DWORD version) {
  if (CRPCHandler* rpc = rpc_ptr_.load()) rpc->SendVersion(version);
}

HRESULT CServiceModule::NotifyApplications(int public_state) {
  // The event sinks of the most recent container, then the applications.
  EventProxyFireStates(public_state, partner_name_);
  Applications().DoFire(public_state);
  return S_OK;
}

HRESULT CServiceModule::WriteRuntimeTags(int rcei) {
  CRuntimeServices* runtime = runtime_.get();
  return runtime != nullptr ? runtime->WriteStateTags(rcei) : E_FAIL;
}

void CServiceModule::SetMaster(bool master) {
  if (master) {
    SetEvent(master_event_);
  } else {
    ResetEvent(master_event_);
  }
}

void CServiceModule::DriverFault() {
  // 4 is the fault state, as at the start, but here without force.
  if (CRedundancyDriver* driver = driver_ptr_.load()) driver->InternalInput(4, false, false);
}

bool CServiceModule::ReadPostponedFault(PostponedFaultView* view) {
  CRedundancyDriver* driver = driver_ptr_.load();
  if (driver == nullptr) return false;
  // One hold covers the whole view, so the postponement, the values and the tick belong to the
  // same state of the driver.
  driver->Lock();
  view->postponed = driver->FaultPostponed();
  view->partner_validated = driver->PartnerValidated();
  view->my_value = driver->MyValue();
  view->partner_value = driver->PartnerValue();
  view->partner_state = driver->PartnerState();
  view->value_unstable = !driver->ValueStable();
  view->postpone_tick = driver->PostponeTick();
  driver->Unlock();
  return true;
}

void CServiceModule::ApplyPostponedFault() {
  if (CRedundancyDriver* driver = driver_ptr_.load()) driver->ApplyPostponedFault();
}

void CServiceModule::ClearPostponeTick() {
  if (CRedundancyDriver* driver = driver_ptr_.load()) driver->ClearPostponeTick();
}

void CServiceModule::AdapterProvider(bool update) {
  if (CRuntimeServices* runtime = runtime_.get()) runtime->AdapterProvider(update);
}

void CServiceModule::FireQueryAlive() { EventProxyFireQueryAlive(); }

void CServiceModule::RefreshDiagnosis(bool viewer, bool standalone) {
  if (standalone) RequestDiagnosis(WM_DIAG_STATE_CHANGED);
  viewer_runs_.store(viewer);
  if (viewer) {
    // The settings are read before the documents are requested, so that the writer works with
    // current ones. With both arguments true the state document is requested twice.
    if (diag_) diag_->ReadSettings();
    RequestDiagnosis(WM_DIAG_STATE_CHANGED);
    RequestDiagnosis(WM_DIAG_TITLE);
  }
}

void CServiceModule::RequestDiagnosis(UINT message) {
  if (diag_) diag_->RequestDocument(message);
}

// The star marks this computer, and the server of role 2 stands first on both machines: PC01 shows
// "*PC01 | PC02" and PC02 shows "PC01 | *PC02". Roles 1 and 4 give the bare computer name.
std::u16string CServiceModule::PairText() {
  if (!initialised_.load()) return u"Redundancy not initialized!";
  const int role = default_state_.load();
  if (role == 2) return u"*" + computer_name_ + u" | " + partner_name_;
  if (role == 3) return partner_name_ + u" | " + u"*" + computer_name_;
  return computer_name_;
}

// Builds the diagnosis document as one snapshot. Without a running driver its elements are still
// written, mostly as 0, so the structure stays the same for a reader.
std::u16string CServiceModule::StateDocument() {
  std::u16string doc = u"<?xml version=\"1.0\"?>\n<Data type=\"2\">\n";
  auto element = [&doc](const char16_t* name, const std::u16string& value) {
    // Writes the value unescaped, which suits the numbers passed here; names from elsewhere go
    // through EscapeXml further down.
    doc += std::u16string(u"<") + name + u">" + value + u"</" + name + u">\n";
  };
  auto number = [&](const char16_t* name, long long value) {
    element(name, zyl::platform::FormatW(u"%lld", value));
  };
  auto real = [&](const char16_t* name, double value) {
    element(name, zyl::platform::FormatW(u"%f", value));
  };
  CQueryAlive* query_alive = query_alive_ptr_.load();
  // Held to the end, so the driver cannot be taken away meanwhile; CleanUpRedundancy waits at this
  // lock. The order is this lock, then the lists' locks, then the driver's.
  std::lock_guard<std::mutex> hold(members_lock_);
  CRedundancyDriver* driver = driver_ptr_.load();
  CRPCHandler* rpc = rpc_ptr_.load();
  const bool with_driver = driver != nullptr && initialised_.load();
  // The lists take their own locks; they are read before the driver's lock
  // so that no list lock is ever waited for under it.
  std::vector<std::pair<DWORD, std::u16string>> applications;
  std::vector<std::pair<DWORD, std::u16string>> multi_clients;
  if (with_driver) {
    applications = Applications().Connected();
    if (rpc != nullptr) multi_clients = rpc->MultiClients();
  }
  const long long com_clients = static_cast<long long>(EventSinkCount().load()) +
                                static_cast<long long>(Applications().Count());
  // Compare expects its caller to hold this lock, and the hold also makes the driver's numbers
  // below match each other.
  if (with_driver) driver->Lock();
  number(u"State", with_driver ? driver->MyState() : 0);
  number(u"PartnerState", with_driver ? driver->PartnerState() : 0);
  number(u"ExternalState", with_driver ? static_cast<int>(driver->PublicState()) : 0);
  number(u"Preference", with_driver ? driver->Compare() : 0);
  real(u"Validation", with_driver ? driver->MyValue() : 0);
  real(u"PartnerValidation", with_driver ? driver->PartnerValue() : 0);
  number(u"NumberOfMultiClients", static_cast<long long>(multi_clients.size()));
  number(u"NumberOfCOMClients", com_clients);
  number(u"NumberOfAS", with_driver ? driver->ASCount() : 0);
  number(u"NumberOfPartnerAS", with_driver ? driver->PartnerASCount() : 0);
  number(u"NumberOfASProvider", with_driver ? driver->ASProviders() : 0);
  number(u"NumberOfPartnerASProvider", with_driver ? driver->PartnerASProviders() : 0);
  // 0 stands for no driver and -1 for no RPC handler. The cast through LONG keeps the sign, so an
  // id of 0xFFFFFFFF is written as -1 and not as 4294967295.
  number(u"PartnerClientID", !with_driver ? 0 : rpc ? static_cast<long long>(static_cast<LONG>(rpc->partner_client_id())) : -1);
  number(u"PartnerServerID", !with_driver ? 0 : rpc ? static_cast<long long>(static_cast<LONG>(rpc->partner_server_id())) : -1);
  // The two RPC states use the numbers of LinkState, 1 connected and 2 not, while the serial and
  // LAN elements below use 1 and 0.
  number(u"Client2PState", with_driver && driver->IsLinkUp(LINK_C2P) ? 1 : 2);
  number(u"Server2PState", with_driver && driver->IsLinkUp(LINK_S2P) ? 1 : 2);
  number(u"SerialConnected", with_driver && driver->IsLinkUp(LINK_SERIAL) ? 1 : 0);
  number(u"SecondaryLANConnected", with_driver && driver->IsLinkUp(LINK_REDU_LAN) ? 1 : 0);
  number(u"Stable", with_driver && driver->ValueStable() ? 1 : 0);
  number(u"ASStable", with_driver && driver->ASStable() ? 1 : 0);
  // The preference counts as certain only when the value is stable and no negotiation about it is
  // running.
  number(u"PrefCertainty", with_driver && !driver->ValueNegotiating() && driver->ValueStable() ? 1 : 0);
  real(u"Frequency", with_driver ? driver->ValueFrequency() : 0);
  real(u"ASFrequency", with_driver ? driver->ASFrequency() : 0);
  element(u"UptimeLeft", u"0");
  number(u"Enabled", enabled_.load());
  // Taken from CQueryAlive and not from the driver's runtime input, so it can differ for a moment
  // from what the rating uses.
  number(u"OstlinRunning", query_alive != nullptr && query_alive->RuntimeBound() ? 1 : 0);
  number(u"BrewmarkRunning", query_alive != nullptr && query_alive->BrewmarkOnline() ? 1 : 0);
  number(u"WayfoldRunning", query_alive != nullptr && query_alive->WayfoldOnline() ? 1 : 0);
  number(u"FAULTPostPoned", with_driver && driver->FaultPostponed() ? 1 : 0);
  number(u"FAULTPostPonedPartner", with_driver && driver->PartnerFaultPostponed() ? 1 : 0);
  const char16_t* const kProducts[3] = {u"Ostlin", u"Brewmark", u"Wayfold"};
  for (int i = 0; i < 3; ++i) {
    const bool known = with_driver && query_alive != nullptr;
    // The loop index doubles as the product number of NeedSync and IsSync, so the order of
    // kProducts must stay in step with theirs.
    number((std::u16string(kProducts[i]) + u"NeedsSynchronization").c_str(), known && query_alive->NeedSync(i) ? 1 : 0);
    number((std::u16string(kProducts[i]) + u"IsSynchronized").c_str(), known && query_alive->IsSync(i) ? 1 : 0);
  }
  // Released before the lists are written; those are local copies and need no lock.
  if (with_driver) driver->Unlock();
  // Names come from other processes and computers: escaped, so that no name
  // can change the document's structure.
  doc += u"<CFireInstances>\n";
  for (const auto& [cookie, name] : applications)
    doc += u"    <CFireInstance AppString=\"" + EscapeXml(name) + u"\" Cookie=\"" +
           zyl::platform::FormatW(u"%X", static_cast<unsigned>(cookie)) + u"\"/>\n";
  doc += u"</CFireInstances>\n<MultiClients>\n";
  for (const auto& [client, name] : multi_clients)
    doc += u"    <Multiclient Name=\"" + EscapeXml(name) + u"\" ClientID=\"" +
           zyl::platform::FormatW(u"%X", static_cast<unsigned>(client)) + u"\"/>\n";
  doc += u"</MultiClients>\n</Data>\n";
  return doc;
}

}  // namespace zyl::redundancy
