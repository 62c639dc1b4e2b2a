#include "redundancy/control/tandrel_diagnosis.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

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
constexpr int kQueueSpins = 200;

bool ReadDword(const std::u16string& key, const WCHAR* name, DWORD* value) {
  DWORD data = 0, size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &data,
                   &size) != ERROR_SUCCESS)
    return false;
  *value = data;
  return true;
}

// Whether the file is there; its data when `data` is given.
bool FileExists(const std::u16string& name, WIN32_FILE_ATTRIBUTE_DATA* data = nullptr) {
  WIN32_FILE_ATTRIBUTE_DATA ignored{};
  return GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, data != nullptr ? data : &ignored) != FALSE;
}

ULONGLONG SizeOf(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool IsAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The local time now. The calendar part is worked out once per second and
// thread (the zone's offset cannot change within a second).
SYSTEMTIME LocalNow() {
  thread_local int64_t cached_second = -1;
  thread_local SYSTEMTIME cached{};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cached_second) {
    const time_t second = now.tv_sec;
    tm local{};
    localtime_r(&second, &local);
    cached.wYear = static_cast<WORD>(local.tm_year + 1900);
    cached.wMonth = static_cast<WORD>(local.tm_mon + 1);
    cached.wDayOfWeek = static_cast<WORD>(local.tm_wday);
    cached.wDay = static_cast<WORD>(local.tm_mday);
    cached.wHour = static_cast<WORD>(local.tm_hour);
    cached.wMinute = static_cast<WORD>(local.tm_min);
    cached.wSecond = static_cast<WORD>(local.tm_sec);
    cached_second = now.tv_sec;
  }
  SYSTEMTIME time = cached;
  time.wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
  return time;
}

// `value` in decimal, at least `places` digits (zero-filled).
template <class Char>
void PutDecimal(std::basic_string<Char>* out, unsigned value, int places) {
  Char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<Char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < places; ++i) out->push_back(static_cast<Char>('0'));
  while (n > 0) out->push_back(digits[--n]);
}

// "dd.MM. HH:mm:ss:mmmm [tid] " (ASCII, in either character type).
template <class Char>
void PutStamp(std::basic_string<Char>* line, const SYSTEMTIME& time, DWORD thread_id) {
  const auto put = [line](char c) { line->push_back(static_cast<Char>(c)); };
  PutDecimal(line, time.wDay, 2);
  put('.');
  PutDecimal(line, time.wMonth, 2);
  put('.');
  put(' ');
  PutDecimal(line, time.wHour, 2);
  put(':');
  PutDecimal(line, time.wMinute, 2);
  put(':');
  PutDecimal(line, time.wSecond, 2);
  put(':');
  PutDecimal(line, time.wMilliseconds, 4);
  put(' ');
  put('[');
  char hex[8];
  int n = 0;
  unsigned id = thread_id;
  do {
    hex[n++] = "0123456789ABCDEF"[id & 15];
    id >>= 4;
  } while (id != 0);
  for (int i = n; i < 4; ++i) put(' ');
  while (n > 0) put(hex[--n]);
  put(']');
  put(' ');
}

}  // namespace

std::u16string TraceLine(const SYSTEMTIME& time, DWORD thread_id, std::u16string_view text) {
  std::u16string line;
  line.reserve(std::min(kLineMax, 32 + text.size()));
  PutStamp(&line, time, thread_id);
  line.append(text.substr(0, kLineMax - std::min(kLineMax, line.size())));
  return line;
}

namespace {

// TraceLineUtf8 into `line` (its buffer kept for the next one).
void PutTraceLineUtf8(std::string* line, const SYSTEMTIME& time, DWORD thread_id, std::string_view text) {
  line->clear();
  if (!IsAscii(text)) {
    // Cut by UTF-16 places, ill-formed sequences as U+FFFD: as the line in
    // UTF-16 would go to the file.
    *line = zyl::platform::Utf16ToUtf8Lossy(TraceLine(time, thread_id, zyl::platform::Utf8ToUtf16Lossy(text)));
    return;
  }
  PutStamp(line, time, thread_id);
  line->append(text.substr(0, kLineMax - std::min(kLineMax, line->size())));
}

}  // namespace

std::string TraceLineUtf8(const SYSTEMTIME& time, DWORD thread_id, std::string_view text) {
  std::string line;
  PutTraceLineUtf8(&line, time, thread_id, text);
  return line;
}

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
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!FileExists(LogName(i), &data)) break;
    const FILETIME written = data.ftLastWriteTime;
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
  {
    // Lines traced from now on come after this message.
    std::lock_guard<std::mutex> hold(lines_lock_);
    batch_closed_ = true;
  }
  if (DWORD id = writer_thread_id_.load()) PostThreadMessageW(id, message, 0, 0);
}

void CDiagnosis::Queue(std::u16string text, std::string_view utf8, DWORD level) {
  const DWORD id = writer_thread_id_.load();
  bool wake = false;
  {
    // Many threads trace at once and each holds the lock for one append:
    // a short spin first spares them sleeping on it (and the unlocker
    // waking them).
    std::unique_lock<std::mutex> hold(lines_lock_, std::try_to_lock);
    for (int spin = 0; !hold.owns_lock() && spin < kQueueSpins; ++spin) {
      __builtin_ia32_pause();
      hold.try_lock();
    }
    if (!hold.owns_lock()) hold.lock();
    if (batches_.empty() || batch_closed_) {
      batches_.emplace_back();
      batch_closed_ = false;
      wake = true;
    }
    Batch& batch = batches_.back();
    batch.lines.push_back(QueuedLine{std::move(text), batch.utf8.size(), utf8.size(), level});
    batch.utf8.append(utf8);
  }
  // One message for each batch: the writer takes the batch whole.
  if (wake && !PostThreadMessageW(id, WM_DIAG_TRACE, 0, 0)) {
    std::lock_guard<std::mutex> hold(lines_lock_);
    batches_.clear();
  }
}

void CDiagnosis::TraceToLibrary(CDiagnosisBase* library, DWORD level, std::u16string_view text) {
  std::u16string plain = zyl::platform::FormatW(u"[%4X] ", static_cast<unsigned>(GetCurrentThreadId()));
  plain.append(text);
  plain += u"\n";
  library->TraceTextW(4, level, plain.c_str());
}

void CDiagnosis::Trace(DWORD level, std::u16string_view text) {
  CDiagnosisBase* library = library_.load();
  if (library == nullptr) return;
  if (writer_thread_id_.load() != 0)
    Queue(TraceLine(LocalNow(), GetCurrentThreadId(), text), {}, level);
  if (library->GetType() == 4 && library->IsTraceEnabled(4, level)) TraceToLibrary(library, level, text);
}

void CDiagnosis::TraceUtf8(DWORD level, std::string_view text) {
  CDiagnosisBase* library = library_.load();
  if (library == nullptr) return;
  if (writer_thread_id_.load() != 0) {
    // Made in the thread's own buffer and copied into the batch's bytes:
    // no allocation for the line.
    thread_local std::string line;
    PutTraceLineUtf8(&line, LocalNow(), GetCurrentThreadId(), text);
    Queue({}, line, level);
  }
  if (library->GetType() == 4 && library->IsTraceEnabled(4, level))
    TraceToLibrary(library, level, zyl::platform::Utf8ToUtf16Lossy(text));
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
  TraceUtf8(level, buffer);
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
  TraceUtf8(level, buffer);
}

void CDiagnosis::TraceTextW(DWORD, DWORD level, const WCHAR* text) {
  if (text != nullptr) Trace(level, text);
}

void CDiagnosis::TraceTextA(DWORD, DWORD level, const char* text) {
  if (text != nullptr) TraceUtf8(level, text);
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
          TakeLines(false);
          break;
        case WM_DIAG_STATE_CHANGED:
          if (hooks_.viewer_runs && hooks_.viewer_runs()) WriteDocument(StateDocumentOrEmpty());
          break;
        case WM_DIAG_TITLE:
          if (hooks_.viewer_runs && hooks_.viewer_runs())
            WriteDocument(TitleDocument(hooks_.pair_text ? hooks_.pair_text() : computer_));
          break;
        case 0x802D:  // re-read the settings; the file is looked up again
          settings_ = ReadDiagnosisSettings(module_);
          CloseLog();
          break;
        case kIgnoredDiagMessage:
          break;
        default:
          DispatchMessageW(&msg);
          break;
      }
    } catch (...) {
      // One message failed; the writer goes on with the next.
      out_.clear();
    }
  }
  // Lines traced before the end still go out.
  try {
    TakeLines(true);
  } catch (...) {
  }
  CloseLog();
}

void CDiagnosis::TakeLines(bool all) {
  taking_.lines.clear();
  taking_.utf8.clear();
  {
    std::lock_guard<std::mutex> hold(lines_lock_);
    while (!batches_.empty()) {
      Batch& front = batches_.front();
      if (taking_.lines.empty()) {
        std::swap(taking_, front);
      } else {
        for (QueuedLine& line : front.lines) {
          line.offset += taking_.utf8.size();
          taking_.lines.push_back(std::move(line));
        }
        taking_.utf8 += front.utf8;
      }
      batches_.pop_front();
      if (!all) break;
    }
  }
  log_checked_ = false;
  for (const QueuedLine& line : taking_.lines) OnTrace(line);
  WriteOut();
  taking_.lines.clear();
  taking_.utf8.clear();
}

std::u16string CDiagnosis::StateDocumentOrEmpty() {
  if (hooks_.state_document) return hooks_.state_document();
  return u"<?xml version=\"1.0\"?>\n<Data type=\"2\">\n</Data>\n";
}

void CDiagnosis::OnTrace(const QueuedLine& line) {
  const bool utf8 = line.text.empty();
  const std::string_view bytes = std::string_view(taking_.utf8).substr(utf8 ? line.offset : 0, utf8 ? line.size : 0);
  const DWORD mask = line.level;
  const bool all = mask == kDiagnosisAllLevels;
  if ((all || (mask & settings_.DefaultLevel) != 0) && hooks_.viewer_runs && hooks_.viewer_runs())
    WriteDocument(TraceDocument(utf8 ? zyl::platform::Utf8ToUtf16Lossy(bytes) : line.text));
  if (settings_.TraceToFile && (all || (mask & kNoFileLevel) == 0)) {
    if (utf8)
      AppendLog(bytes);
    else
      AppendLog(zyl::platform::Utf16ToUtf8Lossy(line.text));
  }
}

bool CDiagnosis::OpenLog(bool* rotate) {
  *rotate = false;
  if (log_checked_) return log_ != nullptr;
  std::u16string name;
  {
    std::lock_guard<std::mutex> hold(name_lock_);
    name = current_;
  }
  if (name.empty()) return false;
  log_checked_ = true;
  // Looked up by name: a file removed (or cut) since it was opened is seen.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!FileExists(name, &data)) {
    CloseLog();
    *rotate = true;
    return false;
  }
  if (log_ == nullptr) {
    HANDLE file = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;  // lost; the next lines try again
    log_ = file;
  }
  // Only this writer appends to it: the size looked up is its size.
  log_size_ = SizeOf(data);
  return true;
}

void CDiagnosis::AppendLog(std::string_view bytes) {
  const bool ended = !bytes.empty() && bytes.back() == '\n';
  const size_t size = bytes.size() + (ended ? 0 : 2);
  bool rotate = false;
  bool open = OpenLog(&rotate);
  if (rotate || (open && log_size_ + out_.size() + size > settings_.MaxLogFileSize)) {
    WriteOut();
    CloseLog();
    Rotate();
    log_checked_ = false;
    open = OpenLog(&rotate);
  }
  if (!open) return;
  out_ += bytes;
  if (!ended) out_ += "\r\n";
}

void CDiagnosis::WriteOut() {
  if (out_.empty()) return;
  if (log_ != nullptr && WriteAll(log_, out_)) log_size_ += out_.size();
  out_.clear();
}

void CDiagnosis::CloseLog() {
  WriteOut();
  if (log_ != nullptr) CloseHandle(log_);
  log_ = nullptr;
  log_checked_ = false;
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
