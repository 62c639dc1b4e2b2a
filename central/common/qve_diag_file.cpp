#include "central/common/qve_diag_file.h"

#include <cstring>

#include "common/brevant_sec_attributes.h"
#include "common/trace_helper.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/files/file_api.h"
#include "platform/files/file_attributes.h"
#include "platform/files/file_ops.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"
#include "common/base/work_queue.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;
constexpr DWORD kWriteInterval = 1000;
// Room for a UUID text or its display name.
constexpr uint32_t kApplicationUnits = 128;

struct EventText {
  DWORD level;
  const char16_t* text;
  // Which texts fill the "%ls" places, in order: a application, p peer,
  // r protocol.
  const char* fill;
};

const EventText kEvents[17] = {
    {0, nullptr, ""},
    {1, u"(%ls [%ls]) PHYS CONNECTED \r\n", "pr"},
    {1, u"(%ls [%ls]) PHYS DISCONNECTED \r\n", "pr"},
    {1, u"(%ls [%ls]) PHYS RUNDOWN \r\n", "pr"},
    {2, u"%ls (%ls [%ls]) LOG CONNECTED \r\n", "apr"},
    {1, u"%ls (%ls [%ls]) LOG CONNECT FAILED \r\n", "apr"},
    {2, u"%ls (%ls [%ls]) LOG DISCONNECTED \r\n", "apr"},
    {2, u"%ls (%ls [%ls]) LOG RUNDOWN \r\n", "apr"},
    {2, u"INSTALL SERVERAPPLICATION %ls  [%ls]\r\n", "ar"},
    {2, u"REMOVE SERVERAPPLICATION %ls  [%ls]\r\n", "ar"},
    {2, u"INSTALL SERVERAPPLICATION %ls FAILED  [%ls]\r\n", "ar"},
    {1, u"Corvale COM-Service started ++++++++++\r\n", ""},
    {1, u"Corvale COM-Service shutdown ---------\r\n", ""},
    {1, u"Harbek COM-Service started ++++++++++\r\n", ""},
    {1, u"Harbek COM-Service shutdown ---------\r\n", ""},
    {1, u"--------- QVE Remote communication disabled ---------\r\n", ""},
    {1, u"--------- QVE Remote communication enabled ---------\r\n", ""},
};

HRESULT WriteAll(HANDLE file, const std::u16string& line, DWORD* written) {
  const DWORD bytes = static_cast<DWORD>(line.size() * sizeof(char16_t));
  *written = 0;
  if (!WriteFile(file, line.data(), bytes, written, nullptr))
    return HRESULT_FROM_WIN32(GetLastError());
  return *written == bytes ? S_OK : HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

}  // namespace

class QvEDiagFile::LineQueue : public CWorkQueue<std::u16string> {};

QvEDiagFile::QvEDiagFile(uint32_t kind, QvEGuidNameLookup lookup)
    : kind_(kind), lookup_(lookup), file_(INVALID_HANDLE_VALUE) {
  stop_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  lines_ = new LineQueue;
  if (stop_) thread_ = CreateThread(nullptr, 0, &QvEDiagFile::WriterThread, this, 0, nullptr);
  if (!thread_) state_ = State::kWithoutFile;
}

QvEDiagFile::~QvEDiagFile() {
  if (thread_) {
    SetEvent(stop_);
    // No bound: the writer writes what is queued and ends; only a file
    // system that never answers could hold it.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (stop_) CloseHandle(stop_);
  delete lines_;
}

ULONG QvEDiagFile::AddRef() { return ++refs_; }

ULONG QvEDiagFile::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

DWORD QvEDiagFile::EventLevel(uint16_t code) {
  return code >= 1 && code <= 16 ? kEvents[code].level : 0;
}

DWORD QvEDiagFile::ReadLevel() const {
  DWORD value = 2;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kind_ == kClient ? kClientKey : kServerKey, u"DiagnoseFile",
                   RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return 2;
  }
  return value > 2 ? 2 : value;
}

std::u16string QvEDiagFile::Escape(const WCHAR* text) {
  std::u16string out;
  if (!text) return out;
  static const char16_t kHex[] = u"0123456789ABCDEF";
  for (; *text; ++text) {
    const char16_t c = *text;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += u"\\x";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string QvEDiagFile::FormatEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                                        const WCHAR* application) const {
  if (code < 1 || code > 16) return {};
  std::u16string app;
  if (std::strchr(kEvents[code].fill, 'a')) {
    if (!application) {
      app = u"<NULL>";
    } else {
      std::u16string braced = application;
      if (braced.empty() || braced[0] != u'{') braced = u"{" + braced + u"}";
      WCHAR name[kApplicationUnits] = {};
      if (lookup_ && lookup_(braced.c_str(), name, kApplicationUnits)) {
        name[kApplicationUnits - 1] = 0;
        app = u"<" + Escape(name) + u">";
      } else {
        app = Escape(application);
      }
    }
  }
  std::u16string out;
  const char* fill = kEvents[code].fill;
  for (const char16_t* p = kEvents[code].text; *p; ++p) {
    if (p[0] == u'%' && p[1] == u'l' && p[2] == u's' && *fill) {
      switch (*fill++) {
        case 'a':
          out += app;
          break;
        case 'p':
          out += Escape(peer);
          break;
        default:
          out += Escape(protocol);
          break;
      }
      p += 2;
    } else {
      out += *p;
    }
  }
  return out;
}

HRESULT QvEDiagFile::WriteEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                                const WCHAR* application) {
  if (state_.load() == State::kWithoutFile) return E_FAIL;
  const DWORD needed = EventLevel(code);
  const DWORD level = ReadLevel();
  if (needed == 0 || level == 0 || needed > level) return S_FALSE;
  if (lines_->GetCount() >= kMaxQueuedLines) return E_OUTOFMEMORY;

  SYSTEMTIME t;
  GetLocalTime(&t);
  WCHAR stamp[40];
  _snwprintf(stamp, 40, u"%2d.%02d.%04d  %02d:%02d:%02d.%03d  ", t.wDay, t.wMonth, t.wYear, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds);
  auto line = std::make_unique<std::u16string>(stamp);
  *line += FormatEvent(code, protocol, peer, application);
  if (line->size() > kMaxLineUnits) {
    line->resize(kMaxLineUnits - 2);
    // Do not leave half of a surrogate pair in front of the terminator.
    if (!line->empty() && line->back() >= 0xD800 && line->back() <= 0xDBFF) line->pop_back();
    *line += u"\r\n";
  }
  lines_->Push(std::move(line));
  return S_OK;
}

DWORD QvEDiagFile::WriterThread(void* self) {
  static_cast<QvEDiagFile*>(self)->Writer();
  return 0;
}

bool QvEDiagFile::BuildPatterns() {
  WCHAR folder[260] = {};
  DWORD size = sizeof folder;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kPathKey, u"Path", RRF_RT_REG_SZ, nullptr, folder, &size) !=
          ERROR_SUCCESS ||
      folder[0] == 0) {
    return false;
  }
  WCHAR computer[64] = {};
  DWORD chars = 64;
  if (!GetComputerNameW(computer, &chars)) computer[0] = 0;
  const std::u16string base(folder);
  const bool client = kind_ == kClient;
  pattern_ = base + (client ? u"\\Diagnosis\\CorvaleW_" : u"\\Diagnosis\\HarbekW_") + computer +
             u"_01.log";
  old_pattern_ =
      base + (client ? u"\\Diagnosis\\Corvale_Sys_01.log" : u"\\Diagnosis\\Harbek_Sys_01.log");
  return true;
}

std::u16string QvEDiagFile::FileName(const std::u16string& pattern, uint16_t index) const {
  std::u16string name = pattern;
  const size_t dot = name.size() - 4;  // both patterns end in "01.log"
  name[dot - 2] = static_cast<char16_t>(u'0' + index / 10);
  name[dot - 1] = static_cast<char16_t>(u'0' + index % 10);
  return name;
}

HRESULT QvEDiagFile::OpenFile() {
  if (file_ != INVALID_HANDLE_VALUE) return S_OK;
  if (ReadLevel() == 0) return E_FAIL;
  // The current file is the last of the unbroken run 01, 02, ... whose
  // modification times do not decrease.
  uint16_t index = 1;
  FILETIME previous{};
  for (uint16_t n = 1; n <= kFileCount; ++n) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(FileName(pattern_, n).c_str(), GetFileExInfoStandard, &data)) break;
    if (n > 1 && CompareFileTime(&data.ftLastWriteTime, &previous) < 0) break;
    previous = data.ftLastWriteTime;
    index = n;
  }
  zyl::CBrevantSecAttributes security;
  SECURITY_ATTRIBUTES* sa =
      SUCCEEDED(security.GetHResult()) ? static_cast<SECURITY_ATTRIBUTES*>(security) : nullptr;
  const std::u16string name = FileName(pattern_, index);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, sa, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    zyl::QvDTraceHelper::logError(kTraceLevel, u"QvEDiagFile - cannot open %ls, error:%u",
                                  name.c_str(), GetLastError());
    return E_FAIL;
  }
  file_ = file;
  current_index_ = index;
  DWORD size = GetFileSize(file_, nullptr);
  file_size_ = size == INVALID_FILE_SIZE ? 0 : size;
  SetFilePointer(file_, 0, nullptr, FILE_END);
  if (file_size_ >= kSizeLimit) Rotate();
  return S_OK;
}

bool QvEDiagFile::Rotate() {
  const uint16_t next =
      rotate_to_ != 0 ? rotate_to_ : static_cast<uint16_t>(current_index_ % kFileCount + 1);
  if (file_ != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(file_);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  file_size_ = 0;
  const std::u16string old_name = FileName(old_pattern_, next);
  if (GetFileAttributesW(old_name.c_str()) != INVALID_FILE_ATTRIBUTES)
    DeleteFileW(old_name.c_str());
  zyl::CBrevantSecAttributes security;
  SECURITY_ATTRIBUTES* sa =
      SUCCEEDED(security.GetHResult()) ? static_cast<SECURITY_ATTRIBUTES*>(security) : nullptr;
  const std::u16string name = FileName(pattern_, next);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, sa, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Lines stay queued; the next wake-up tries again.
    if (rotate_to_ == 0) {
      zyl::QvDTraceHelper::logError(kTraceLevel, u"QvEDiagFile - cannot create %ls, error:%u",
                                    name.c_str(), GetLastError());
    }
    rotate_to_ = next;
    return false;
  }
  rotate_to_ = 0;
  file_ = file;
  current_index_ = next;
  return true;
}

bool QvEDiagFile::WriteQueued(bool* wrote) {
  // The writer is the only consumer: the head stays valid until it removes it.
  while (std::u16string* line = lines_->PeekHead()) {
    if (file_ == INVALID_HANDLE_VALUE && (rotate_to_ == 0 || !Rotate())) return false;
    DWORD written = 0;
    const HRESULT hr = WriteAll(file_, *line, &written);
    file_size_ += written;
    if (FAILED(hr)) {
      zyl::QvDTraceHelper::logError(kTraceLevel, u"QvEDiagFile - write failed, hr:0x%x",
                                    static_cast<unsigned>(hr));
      // What was written stays written; the rest of the line stays queued.
      line->erase(0, written / sizeof(char16_t));
      return false;
    }
    lines_->RemoveHead();
    *wrote = true;
    if (file_size_ >= kSizeLimit) {
      *wrote = false;  // Rotate flushes
      if (!Rotate()) return false;
    }
  }
  return true;
}

void QvEDiagFile::Writer() {
  if (!BuildPatterns() || FAILED(OpenFile())) {
    state_ = State::kWithoutFile;
    return;
  }
  state_ = State::kReady;
  for (;;) {
    const bool stopping = WaitForSingleObject(stop_, kWriteInterval) == WAIT_OBJECT_0;
    bool wrote = false;
    WriteQueued(&wrote);
    if (wrote) FlushFileBuffers(file_);
    if (stopping) break;
  }
  if (lines_->GetCount() != 0) {
    zyl::QvDTraceHelper::logError(kTraceLevel, u"QvEDiagFile - %u lines could not be written",
                                  static_cast<unsigned>(lines_->GetCount()));
  }
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  file_size_ = 0;
}
