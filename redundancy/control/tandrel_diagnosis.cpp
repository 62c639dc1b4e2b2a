#include "redundancy/control/tandrel_diagnosis.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/brevant_sec_attributes.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/files/file_api.h"
#include "platform/files/file_attributes.h"
#include "platform/files/file_ops.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"
#include "platform/thread/thread.h"
#include "redundancy/control/driver_queues.h"
#include "redundancy/control/query_alive.h"

namespace zyl::redundancy {
namespace {

constexpr const WCHAR* kLevelsKey = u"SOFTWARE\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\";
constexpr const WCHAR* kUbxKey = u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin Ubx";
constexpr UINT kIgnoredDiagMessage = 0x802C;
constexpr DWORD kNoFileLevel = 0x100;
constexpr size_t kLineMax = 2047;

bool ReadDword(const std::u16string& key, const WCHAR* name, DWORD* value) {
  DWORD data = 0, size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &data,
                   &size) != ERROR_SUCCESS)
    return false;
  *value = data;
  return true;
}

bool FileExists(const std::u16string& name, FILETIME* written = nullptr) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return false;
  if (written != nullptr) *written = data.ftLastWriteTime;
  return true;
}

ULONGLONG FileSize(const std::u16string& name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

std::string LogBytes(const std::u16string& line) {
  std::string bytes = zyl::platform::Utf16ToUtf8Lossy(line);
  if (bytes.empty() || bytes.back() != '\n') bytes += "\r\n";
  return bytes;
}

std::u16string TimeStampedLine(const std::u16string& text) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::u16string line = zyl::platform::FormatW(
      u"%2.2d.%2.2d. %2.2d:%2.2d:%2.2d:%4.4d [%4X] ", now.wDay, now.wMonth, now.wHour,
      now.wMinute, now.wSecond, now.wMilliseconds, static_cast<unsigned>(GetCurrentThreadId()));
  line += text;
  if (line.size() > kLineMax) line.resize(kLineMax);
  return line;
}

}  // namespace

std::u16string EscapeXml(const std::u16string& text) { return zyl::xml::EscapeText(text); }

std::u16string TraceDocument(const std::u16string& line) {
  return u"<?xml version=\"1.0\"?><Data type=\"1\">\n<MessageText>" + EscapeXml(line) +
         u"</MessageText>\n</Data>\n";
}

std::u16string TitleDocument(const std::u16string& pair_text) {
  return u"<?xml version=\"1.0\"?><Data type=\"3\">\n<DialogTitle>" + EscapeXml(u"Tandrel : " + pair_text) +
         u"</DialogTitle>\n</Data>\n";
}

DiagnosisSettings ReadDiagnosisSettings(const std::u16string& module) {
  DiagnosisSettings s;
  const std::u16string key = kLevelsKey + module;
  ReadDword(key, u"DefaultLevel", &s.DefaultLevel);
  DWORD value = 0;
  if (ReadDword(key, u"TraceToFile", &value)) s.TraceToFile = value == 1;
  if (ReadDword(key, u"MaxLogFileSize", &value))
    s.MaxLogFileSize = value < 1024 ? 1024 : value > 52428800 ? 52428800 : value;
  if (ReadDword(key, u"MaxLogRotate", &value)) s.MaxLogRotate = static_cast<WORD>(value > 98 ? 99 : value);
  if (s.MaxLogRotate == 0) s.TraceToFile = false;
  return s;
}

CDiagnosis::CDiagnosis(CDiagnosisBase* library, const std::u16string& module,
                       const std::u16string& computer, DiagnosisHooks hooks)
    : library_(library), module_(module), computer_(computer), hooks_(std::move(hooks)) {
  settings_ = ReadDiagnosisSettings(module_);
  std::u16string path;
  WCHAR buffer[512];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kUbxKey, u"Path", RRF_RT_REG_SZ, nullptr, buffer, &size) ==
      ERROR_SUCCESS) {
    std::u16string folder = std::u16string(buffer) + u"\\Diagnosis";
    CreateDirectoryW(folder.c_str(), nullptr);
    base_ = folder + u"\\" + hooks_.file_prefix + computer_;
    old_single_ = base_ + u".log";
  }
  ChooseStartIndex();
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  writer_ = std::thread([this, ready] {
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    writer_thread_id_.store(GetCurrentThreadId());
    SetEvent(ready);
    WriterThread();
  });
  // The thread has its queue before anyone posts to it (bounded: a thread
  // that does not start leaves the object without a writer).
  WaitForSingleObject(ready, 5000);
  CloseHandle(ready);
}

CDiagnosis::~CDiagnosis() {
  if (DWORD id = writer_thread_id_.load()) PostThreadMessageW(id, WM_QUIT, 0, 0);
  // The writer's documents wait at most kReadyWaitMs each, its file writes
  // are local: it ends.
  if (writer_.joinable()) writer_.join();
  Close();
}

void CDiagnosis::Close() {
  if (CDiagnosisBase* library = library_.exchange(nullptr)) library->Close();
}

void CDiagnosis::ChooseStartIndex() {
  index_ = 1;
  if (base_.empty() || settings_.MaxLogRotate == 0) {
    current_.clear();
    return;
  }
  FILETIME previous{};
  for (WORD i = 1; i <= settings_.MaxLogRotate; ++i) {
    FILETIME written{};
    if (!FileExists(LogName(i), &written)) break;
    if (i > 1 && CompareFileTime(&written, &previous) < 0) break;
    index_ = i;
    previous = written;
  }
  std::lock_guard<std::mutex> hold(name_lock_);
  current_ = LogName(index_);
}

std::u16string CDiagnosis::LogName(WORD index) const {
  return base_ + zyl::platform::FormatW(u"_%02u.log", static_cast<unsigned>(index));
}

std::u16string CDiagnosis::CurrentLogFile() {
  std::lock_guard<std::mutex> hold(name_lock_);
  return current_;
}

void CDiagnosis::ReadSettings() { RequestDocument(0x802D); }

void CDiagnosis::RequestDocument(UINT message) {
  if (DWORD id = writer_thread_id_.load()) PostThreadMessageW(id, message, 0, 0);
}

void CDiagnosis::Trace(DWORD level, const std::u16string& text) {
  CDiagnosisBase* library = library_.load();
  if (library == nullptr) return;
  auto* line = new std::u16string(TimeStampedLine(text));
  DWORD id = writer_thread_id_.load();
  if (id == 0 || !PostThreadMessageW(id, WM_DIAG_TRACE, reinterpret_cast<WPARAM>(line), level))
    delete line;
  if (library->GetType() == 4 && library->IsTraceEnabled(4, level)) {
    std::u16string plain = zyl::platform::FormatW(u"[%4X] ", static_cast<unsigned>(GetCurrentThreadId())) +
                           text + u"\n";
    library->TraceTextW(4, level, plain.c_str());
  }
}

void CDiagnosis::EventEntry(DWORD code, const std::u16string& text) {
  std::u16string line = text.size() > kLineMax ? text.substr(0, kLineMax) : text;
  if (code == 257 || code == 273) {
    if (HANDLE source = RegisterEventSourceW(nullptr, hooks_.event_source.c_str())) {
      LPCWSTR strings[] = {line.c_str()};
      ReportEventW(source, code == 257 ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, 1, 257,
                   nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(source);
    }
  }
  Trace(kDiagnosisAllLevels, line);
}

void CDiagnosis::TraceW(DWORD, DWORD level, const WCHAR* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::u16string text = zyl::platform::FormatVW(format, args);
  va_end(args);
  Trace(level, text);
}

void CDiagnosis::TraceA(DWORD, DWORD level, const char* format, ...) {
  if (format == nullptr) return;
  char buffer[kLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Trace(level, zyl::platform::Utf8ToUtf16Lossy(buffer));
}

void CDiagnosis::TraceContextW(DWORD, DWORD level, DWORD, const WCHAR* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::u16string text = zyl::platform::FormatVW(format, args);
  va_end(args);
  Trace(level, text);
}

void CDiagnosis::TraceContextA(DWORD, DWORD level, DWORD, const char* format, ...) {
  if (format == nullptr) return;
  char buffer[kLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Trace(level, zyl::platform::Utf8ToUtf16Lossy(buffer));
}

void CDiagnosis::TraceTextW(DWORD, DWORD level, const WCHAR* text) {
  if (text != nullptr) Trace(level, text);
}

void CDiagnosis::TraceTextA(DWORD, DWORD level, const char* text) {
  if (text != nullptr) Trace(level, zyl::platform::Utf8ToUtf16Lossy(text));
}

void CDiagnosis::WriteW(const WCHAR* text) {
  if (CDiagnosisBase* library = library_.load()) library->WriteW(text);
}

void CDiagnosis::WriteA(const char* text) {
  if (CDiagnosisBase* library = library_.load()) library->WriteA(text);
}

DWORD CDiagnosis::GetType() {
  CDiagnosisBase* library = library_.load();
  return library != nullptr ? library->GetType() : 0;
}

DWORD CDiagnosis::GetLevel() {
  CDiagnosisBase* library = library_.load();
  return library != nullptr ? library->GetLevel() : 0;
}

// ---- writer thread ----

void CDiagnosis::WriterThread() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    try {
      switch (msg.message) {
        case WM_DIAG_TRACE:
          OnTrace(reinterpret_cast<std::u16string*>(msg.wParam), static_cast<DWORD>(msg.lParam));
          break;
        case WM_DIAG_STATE_CHANGED:
          if (hooks_.viewer_runs && hooks_.viewer_runs()) WriteDocument(StateDocumentOrEmpty());
          break;
        case WM_DIAG_TITLE:
          if (hooks_.viewer_runs && hooks_.viewer_runs())
            WriteDocument(TitleDocument(hooks_.pair_text ? hooks_.pair_text() : computer_));
          break;
        case 0x802D:  // re-read the settings
          settings_ = ReadDiagnosisSettings(module_);
          break;
        case kIgnoredDiagMessage:
          break;
        default:
          DispatchMessageW(&msg);
          break;
      }
    } catch (...) {
      // One message failed; the writer goes on with the next.
    }
  }
  // Lines still queued are freed.
  while (PeekMessageW(&msg, nullptr, WM_DIAG_TRACE, WM_DIAG_TRACE, PM_REMOVE))
    delete reinterpret_cast<std::u16string*>(msg.wParam);
}

std::u16string CDiagnosis::StateDocumentOrEmpty() {
  if (hooks_.state_document) return hooks_.state_document();
  return u"<?xml version=\"1.0\"?>\n<Data type=\"2\">\n</Data>\n";
}

void CDiagnosis::OnTrace(std::u16string* line, DWORD mask) {
  std::unique_ptr<std::u16string> owned(line);
  if (owned == nullptr) return;
  const bool all = mask == kDiagnosisAllLevels;
  if ((all || (mask & settings_.DefaultLevel) != 0) && hooks_.viewer_runs && hooks_.viewer_runs())
    WriteDocument(TraceDocument(*owned));
  if (settings_.TraceToFile && (all || (mask & kNoFileLevel) == 0)) AppendLog(*owned);
}

void CDiagnosis::AppendLog(const std::u16string& line) {
  std::u16string name;
  {
    std::lock_guard<std::mutex> hold(name_lock_);
    name = current_;
  }
  if (name.empty()) return;
  const std::string bytes = LogBytes(line);
  if (!FileExists(name) || FileSize(name) + bytes.size() > settings_.MaxLogFileSize) {
    Rotate();
    std::lock_guard<std::mutex> hold(name_lock_);
    name = current_;
  }
  HANDLE file = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;  // lost; the next line tries again
  WriteAll(file, bytes);
  CloseHandle(file);
}

void CDiagnosis::Rotate() {
  if (settings_.MaxLogRotate == 0) return;
  index_ = index_ >= settings_.MaxLogRotate ? 1 : static_cast<WORD>(index_ + 1);
  std::u16string name = LogName(index_);
  if (!old_single_.empty()) {
    if (FileExists(old_single_)) DeleteFileW(old_single_.c_str());
    old_single_.clear();
  }
  zyl::CBrevantSecAttributes attributes;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            attributes.GetHResult() < 0 ? nullptr
                                                        : static_cast<LPSECURITY_ATTRIBUTES>(attributes),
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    WriteAll(file, std::string("\xEF\xBB\xBF"));
    CloseHandle(file);
  }
  std::lock_guard<std::mutex> hold(name_lock_);
  current_ = name;
}

HRESULT CDiagnosis::WriteDocument(const std::u16string& document) {
  if (hooks_.ready == nullptr || hooks_.sync == nullptr) return E_FAIL;
  // Bounded: a viewer that ended while we wait never stops the writer.
  if (WaitForSingleObject(hooks_.ready, kReadyWaitMs) != WAIT_OBJECT_0) return E_FAIL;
  // Taken: the next document waits for the viewer's next "ready". The state
  // server's event is manual-reset, which the wait alone leaves set.
  ResetEvent(hooks_.ready);
  DWORD taken = WaitForSingleObject(hooks_.sync, kReadyWaitMs);
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return E_FAIL;
  HRESULT hr = E_FAIL;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, hooks_.data_mapping.c_str());
  if (mapping != nullptr) {
    const SIZE_T bytes = (document.size() + 1) * sizeof(WCHAR);
    if (void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, bytes)) {
      std::memset(view, 0, bytes);
      std::memcpy(view, document.data(), document.size() * sizeof(WCHAR));
      UnmapViewOfFile(view);
      hr = S_OK;
    }
    CloseHandle(mapping);
  }
  SetEvent(hooks_.update);
  ReleaseMutex(hooks_.sync);
  return hr;
}

}  // namespace zyl::redundancy
