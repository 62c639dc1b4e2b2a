#include "diagnosis/connection_object.h"

#include <cstring>

#include "diagnosis/debug_output.h"
#include "diagnosis/diagnosis_memory.h"
#include "diagnosis/global_diagnosis.h"
#include "diagnosis/module_hash.h"
#include "diagnosis/trace_file.h"
#include "platform/base/code_page.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/wide_string.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/critical_section.h"
#include "platform/thread/process.h"
#include "platform/thread/thread.h"

namespace zyl::diag {

namespace {

constexpr int kMaxWaitFailures = 6;
constexpr DWORD kNoEntry = 0xFFFFFFFFu;

bool ReadDword(HKEY key, const WCHAR* name, DWORD* out) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return false;
  }
  *out = value;
  return true;
}

DWORD Clamp(DWORD v, DWORD low, DWORD high) { return v < low ? low : (v > high ? high : v); }

WCHAR AsciiUpper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// Lower and upper case of an accepted thread-message value: the viewer's
// 32-bit value, sign-extended or not.
bool FitsInDword(LONG_PTR v) { return v >= -static_cast<LONG_PTR>(0x80000000LL) && v <= 0xFFFFFFFFLL; }

}  // namespace

CConnectionObject::CConnectionObject(DWORD process_id, const WCHAR* exe_path) : process_id_(process_id) {
  InitializeCriticalSection(&lock_);
  InitializeCriticalSection(&file_lock_);
  // The program's name without path and extension.
  const WCHAR* start = exe_path != nullptr ? exe_path : u"";
  for (const WCHAR* p = start; *p != 0; ++p) {
    if (*p == u'/' || *p == u'\\') start = p + 1;
  }
  size_t n = wcslen(start);
  if (const WCHAR* dot = wcsrchr(start, u'.')) n = static_cast<size_t>(dot - start);
  if (n >= sizeof exe_name_ / sizeof exe_name_[0]) n = sizeof exe_name_ / sizeof exe_name_[0] - 1;
  std::memcpy(exe_name_, start, n * sizeof(WCHAR));
  exe_name_[n] = 0;
  ReadSettings();
}

CConnectionObject::~CConnectionObject() {
  Shutdown(kThreadStartWaitMs);
  {
    platform::CriticalSectionGuard lock(&lock_);
    if (link_ != nullptr) {
      delete link_;
      link_ = nullptr;
    }
    for (auto& entry : modules_) delete entry.second;
    modules_.clear();
  }
  {
    platform::CriticalSectionGuard lock(&file_lock_);
    delete trace_file_;
    trace_file_ = nullptr;
  }
  DeleteCriticalSection(&file_lock_);
  DeleteCriticalSection(&lock_);
}

CGlobalDiagnosis* CConnectionObject::Factory(const WCHAR* name, DiagnosisInfoCallbackA callback_a,
                                             DiagnosisInfoCallbackW callback_w) {
  if (name == nullptr) name = u"";
  platform::CriticalSectionGuard lock(&lock_);
  const DWORD hash = ModuleHash(name);
  CGlobalDiagnosis* object = FindModule(hash);
  if (object == nullptr) {
    object = new (std::nothrow) CGlobalDiagnosis(name, hash, this);
    if (object == nullptr) return nullptr;
    ReadMasks(name, object);
    try {
      modules_[static_cast<LONG>(hash)] = object;
    } catch (...) {
      delete object;
      return nullptr;
    }
  }
  if (thread_ == nullptr) StartThreadLocked();
  SendModule(name, object);
  object->StoreCallbacks(callback_a, callback_w);
  return object;
}

void CConnectionObject::ReadMasks(const WCHAR* name, CGlobalDiagnosis* object) {
  HKEY levels = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLevelsKey, 0, KEY_READ, &levels) != ERROR_SUCCESS &&
      RegOpenKeyExW(HKEY_CURRENT_USER, kLevelsKey, 0, KEY_READ, &levels) != ERROR_SUCCESS) {
    return;
  }
  HKEY module = nullptr;
  if (RegOpenKeyExW(levels, name, 0, KEY_READ, &module) == ERROR_SUCCESS) {
    DWORD level = 0;
    DWORD type = 0;
    ReadDword(module, u"DefaultLevel", &level);
    ReadDword(module, u"DefaultType", &type);
    object->SetInitialMasks(type, level);
    RegCloseKey(module);
  }
  RegCloseKey(levels);
}

bool CConnectionObject::StartThreadLocked() {
  thread_started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  thread_ = CreateThread(nullptr, 0, &CConnectionObject::ThreadThunk, this, 0, &id);
  if (thread_ == nullptr) {
    if (thread_started_ != nullptr) CloseHandle(thread_started_);
    thread_started_ = nullptr;
    return false;
  }
  thread_id_.store(id);
  // The thread makes its message queue first, so that the "viewer present"
  // message posted by the next send cannot get lost. Bounded: a thread that
  // does not come up within the time only costs that message.
  if (thread_started_ != nullptr) WaitForSingleObject(thread_started_, kThreadStartWaitMs);
  return true;
}

bool CConnectionObject::Send(const CBaseTele& tele) {
  platform::CriticalSectionGuard lock(&lock_);
  if (state_ == ConnectionState::kNotTried) OpenMemoryLocked();
  if (state_ != ConnectionState::kConnected || link_ == nullptr) return false;
  link_->Write(tele);
  return true;
}

void CConnectionObject::OpenMemoryLocked() {
  state_ = ConnectionState::kNotConnected;
  CSharedSafeFile* link = new (std::nothrow) CSharedSafeFile();
  if (link == nullptr) return;
  DWORD viewer = 0;
  if (!link->Open(kMemoryName, &viewer)) {
    delete link;
    return;
  }
  link_ = link;
  viewer_pid_.store(viewer);
  if (thread_id_.load() != 0) PostThreadMessageW(thread_id_.load(), kCmdViewerPresent, 0, 0);
  state_ = ConnectionState::kConnected;
  CBaseTele tele = CBaseTele::FromTextW(exe_name_, wcslen(exe_name_));
  tele.SetKind(kKindProcess);
  tele.SetModule(0);
  tele.SetProcess(process_id_);
  tele.SetValues(thread_id_.load(), 0);
  link_->Write(tele);
}

void CConnectionObject::ReRegister() {
  platform::CriticalSectionGuard lock(&lock_);
  if (link_ == nullptr) state_ = ConnectionState::kNotTried;
  for (auto& entry : modules_) {  // ascending hash read as signed 32-bit
    SendModule(entry.second->name(), entry.second);
  }
}

void CConnectionObject::SendModule(const WCHAR* name, CGlobalDiagnosis* object) {
  CBaseTele tele = CBaseTele::FromTextW(name, wcslen(name));
  tele.SetKind(kKindModule);
  tele.SetModule(object->hash());
  tele.SetProcess(process_id_);
  tele.SetValues(object->GetType(), object->GetLevel());
  Send(tele);
}

void CConnectionObject::ViewerGone() {
  platform::CriticalSectionGuard lock(&lock_);
  state_ = ConnectionState::kNotConnected;
  if (link_ != nullptr) {
    dropped_before_ += link_->dropped_total();
    delete link_;
    link_ = nullptr;
  }
}

bool CConnectionObject::TakeMailbox(MailboxCommand* out) {
  platform::CriticalSectionGuard lock(&lock_);
  if (state_ != ConnectionState::kConnected || link_ == nullptr) return false;
  return link_->ReadMailbox(process_id_, out);
}

CGlobalDiagnosis* CConnectionObject::FindModule(DWORD hash) {
  platform::CriticalSectionGuard lock(&lock_);
  auto it = modules_.find(static_cast<LONG>(hash));
  return it == modules_.end() ? nullptr : it->second;
}

ConnectionState CConnectionObject::state() {
  platform::CriticalSectionGuard lock(&lock_);
  return state_;
}

DWORD CConnectionObject::dropped_total() {
  platform::CriticalSectionGuard lock(&lock_);
  return dropped_before_ + (link_ != nullptr ? link_->dropped_total() : 0);
}

bool CConnectionObject::ExecuteCommand(DWORD command, DWORD module, DWORD value) {
  const char* reason = nullptr;
  CGlobalDiagnosis* object = nullptr;
  switch (command) {
    case kCmdSetLevel:
    case kCmdSetType:
    case kCmdSetContext:
    case kCmdInfoRequest:
      object = FindModule(module);
      if (object == nullptr) {
        reason = "unknown module";
      } else if (command == kCmdInfoRequest && value != 0) {
        reason = "information request with a value";
      }
      break;
    case kCmdReadSettings:
      if (module != 0 || value != 0) reason = "settings request with a module or value";
      break;
    default:
      reason = "unknown command";
      DebugOutputA("DiagThreadProc Unknown message\r\n");
      break;
  }
  if (reason != nullptr) {
    DebugOutputFormatA("[Elsmere] DiagThreadProc - command %u refused (module 0x%08X, value 0x%08X): %s\n",
                       command, module, value, reason);
    return false;
  }
  switch (command) {
    case kCmdSetLevel: object->OnSetLevel(value); break;
    case kCmdSetType: object->OnSetType(value); break;
    case kCmdSetContext: object->OnSetContext(value); break;
    case kCmdInfoRequest: object->OnInfoRequest(); break;
    case kCmdReadSettings: ReadSettings(); break;
  }
  return true;
}

// ---- trace files ----------------------------------------------------------

void CConnectionObject::MakeBasePath(const WCHAR* directory, WCHAR* out, size_t chars) const {
  const size_t n = wcslen(directory);
  const bool separator = n > 0 && directory[n - 1] == u'\\';
  _snwprintf_s(out, chars, _TRUNCATE, separator ? u"%s%s" : u"%s\\%s", directory, exe_name_);
  // The program's name part in upper case.
  for (WCHAR* p = out + n + (separator ? 0 : 1); *p != 0; ++p) *p = AsciiUpper(*p);
}

void CConnectionObject::ReadSettings() {
  platform::CriticalSectionGuard lock(&file_lock_);
  const TraceFileSettings old = settings_;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDiagnosisKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  WCHAR directory[TraceFileSettings::kDirectoryChars + 1] = {};
  DWORD type = 0;
  DWORD size = sizeof(WCHAR) * TraceFileSettings::kDirectoryChars;
  if (RegQueryValueExW(key, u"LogFileDirectory", nullptr, &type, reinterpret_cast<BYTE*>(directory),
                       &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    directory[size / sizeof(WCHAR) < TraceFileSettings::kDirectoryChars ? size / sizeof(WCHAR)
                                                                       : TraceFileSettings::kDirectoryChars - 1] = 0;
    wcsncpy_s(settings_.directory, TraceFileSettings::kDirectoryChars, directory, _TRUNCATE);
  }
  DWORD v = 0;
  if (ReadDword(key, u"TraceToFile", &v)) settings_.trace_to_file = v != 0 ? 1 : 0;
  if (ReadDword(key, u"MaxLogFileSizeKb", &v)) settings_.max_size_kb = Clamp(v, 64, 10000);
  if (ReadDword(key, u"MaxLogFileToRetain", &v)) settings_.files_to_retain = Clamp(v, 2, 99);
  RegCloseKey(key);

  const bool directory_changed = _wcsicmp(old.directory, settings_.directory) != 0;
  bool changed = directory_changed || old.trace_to_file != settings_.trace_to_file ||
                 old.max_size_kb != settings_.max_size_kb || old.files_to_retain != settings_.files_to_retain;
  if (settings_.directory[0] == 0) {
    settings_.trace_to_file = 0;
    changed = true;
  }
  if (!changed) return;
  if (settings_.trace_to_file != 0) {
    if (trace_file_ == nullptr || directory_changed) {
      delete trace_file_;
      WCHAR base[CTraceFile::kMaxBasePath];
      MakeBasePath(settings_.directory, base, CTraceFile::kMaxBasePath);
      trace_file_ = new (std::nothrow) CTraceFile(base);
    }
    if (trace_file_ != nullptr) trace_file_->ApplySettings(settings_.max_size_kb, settings_.files_to_retain);
  } else {
    delete trace_file_;
    trace_file_ = nullptr;
  }
  file_on_.store(trace_file_ != nullptr);
}

void CConnectionObject::WriteLine(const WCHAR* module_name, const WCHAR* text) {
  if (!file_on_.load(std::memory_order_relaxed)) return;
  platform::CriticalSectionGuard lock(&file_lock_);
  if (settings_.trace_to_file != 0 && trace_file_ != nullptr) trace_file_->Write(module_name, text);
}

void CConnectionObject::WriteLineA(const WCHAR* module_name, const char* text) {
  if (!file_on_.load(std::memory_order_relaxed)) return;
  constexpr int kChars = 1000;
  WCHAR wide[kChars];
  const int length = static_cast<int>(std::strlen(text));
  int n = MultiByteToWideChar(CP_ACP, 0, text, length < kChars ? length : kChars - 1, wide, kChars - 1);
  if (n <= 0 && length > 0) {
    wcscpy_s(wide, kChars, u"Error convert trace to unicode");
  } else {
    wide[n > 0 ? n : 0] = 0;
  }
  WriteLine(module_name, wide);
}

void CConnectionObject::Flush() {
  platform::CriticalSectionGuard lock(&file_lock_);
  if (settings_.trace_to_file != 0 && trace_file_ != nullptr) trace_file_->Flush();
}

DWORD CConnectionObject::FlushPeriod() const { return file_on_.load() ? 50000 : INFINITE; }

TraceFileSettings CConnectionObject::settings() {
  platform::CriticalSectionGuard lock(&file_lock_);
  return settings_;
}

void CConnectionObject::TraceFileBase(WCHAR* out, size_t chars) {
  platform::CriticalSectionGuard lock(&file_lock_);
  if (trace_file_ == nullptr) {
    if (chars > 0) out[0] = 0;
    return;
  }
  MakeBasePath(settings_.directory, out, chars);
}

// ---- the connection thread ------------------------------------------------

void CConnectionObject::Shutdown(DWORD wait_ms) {
  HANDLE thread = nullptr;
  {
    platform::CriticalSectionGuard lock(&lock_);
    thread = thread_;
    thread_ = nullptr;
  }
  if (thread != nullptr) {
    PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
    WaitForSingleObject(thread, wait_ms);
    CloseHandle(thread);
  }
  if (thread_started_ != nullptr) {
    CloseHandle(thread_started_);
    thread_started_ = nullptr;
  }
  platform::CriticalSectionGuard lock(&file_lock_);
  if (trace_file_ != nullptr) trace_file_->Close();
}

DWORD CConnectionObject::ThreadThunk(LPVOID self) { return static_cast<CConnectionObject*>(self)->Run(); }

DWORD CConnectionObject::Run() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the queue
  if (thread_started_ != nullptr) SetEvent(thread_started_);

  HANDLE entry0 = CreateEventW(nullptr, TRUE, FALSE, kCallbackEventName);
  if (entry0 == nullptr) return 10;
  bool holding_ready = false;
  WCHAR name[64];
  _snwprintf_s(name, 64, _TRUNCATE, kMailboxEventFormat, static_cast<int>(process_id_));
  HANDLE mailbox = CreateEventW(nullptr, FALSE, FALSE, name);
  _snwprintf_s(name, 64, _TRUNCATE, kMailboxReadyEventFormat, static_cast<int>(process_id_));
  HANDLE mailbox_ready = CreateEventW(nullptr, FALSE, FALSE, name);
  HANDLE viewer = nullptr;
  auto open_viewer_entry = [&] {
    const DWORD pid = viewer_pid_.load();
    if (viewer != nullptr || pid == 0) return;
    // Only to learn when the viewer ends: synchronise access, nothing else.
    viewer = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (viewer == nullptr) viewer = CreateEventW(nullptr, TRUE, FALSE, kDisconnectEventName);
  };
  open_viewer_entry();

  int failures = 0;
  bool quit = false;
  while (!quit) {
    HANDLE handles[3];
    DWORD count = 0;
    handles[count++] = entry0;
    const DWORD mailbox_index = mailbox != nullptr ? count : kNoEntry;
    if (mailbox != nullptr) handles[count++] = mailbox;
    const DWORD viewer_index = viewer != nullptr ? count : kNoEntry;
    if (viewer != nullptr) handles[count++] = viewer;
    // No bound while file tracing is off: the thread has nothing to do until
    // an event or message arrives, and Shutdown posts WM_QUIT.
    const DWORD r = MsgWaitForMultipleObjects(count, handles, FALSE, FlushPeriod(), QS_ALLINPUT);
    if (r == WAIT_TIMEOUT) {
      Flush();
    } else if (r == WAIT_OBJECT_0 + count) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        switch (msg.message) {
          case WM_QUIT:
            quit = true;
            break;
          case kCmdSetLevel:
          case kCmdSetType:
          case kCmdInfoRequest:
          case kCmdSetContext:
            if (msg.wParam > 0xFFFFFFFFu || !FitsInDword(msg.lParam)) {
              DebugOutputFormatA("[Elsmere] DiagThreadProc - message %u refused: arguments out of range\n",
                                 msg.message);
            } else {
              ExecuteCommand(msg.message, static_cast<DWORD>(msg.wParam), static_cast<DWORD>(msg.lParam));
            }
            break;
          case kCmdViewerPresent:
            open_viewer_entry();
            break;
          case kCmdReadSettings:
            ReadSettings();
            break;
          default:
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            break;
        }
      }
    } else if (r == WAIT_OBJECT_0) {
      // A viewer started (callback event): wait for its ready signal; when it
      // is ready, register every module again, which reconnects.
      CloseHandle(entry0);
      if (!holding_ready) {
        entry0 = CreateEventW(nullptr, TRUE, FALSE, kReadyEventName);
        holding_ready = true;
      } else {
        ReRegister();
        entry0 = CreateEventW(nullptr, TRUE, FALSE, kCallbackEventName);
        holding_ready = false;
      }
      if (entry0 == nullptr) break;
    } else if (mailbox_index != kNoEntry && r == WAIT_OBJECT_0 + mailbox_index) {
      MailboxCommand command;
      if (TakeMailbox(&command)) {
        if (mailbox_ready != nullptr) SetEvent(mailbox_ready);
        ExecuteCommand(command.command, command.module, command.value);
      }
    } else if (viewer_index != kNoEntry && r == WAIT_OBJECT_0 + viewer_index) {
      ViewerGone();
      viewer_pid_.store(0);
      CloseHandle(viewer);
      viewer = nullptr;
    } else if (++failures >= kMaxWaitFailures) {
      break;
    }
  }
  if (entry0 != nullptr) CloseHandle(entry0);
  if (mailbox != nullptr) CloseHandle(mailbox);
  if (mailbox_ready != nullptr) CloseHandle(mailbox_ready);
  if (viewer != nullptr) CloseHandle(viewer);
  return 0;
}

}  // namespace zyl::diag
