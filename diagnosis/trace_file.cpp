#include "diagnosis/trace_file.h"

#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/wide_string.h"
#include "platform/base/win_time.h"
#include "platform/files/file_api.h"
#include "platform/files/file_ops.h"
#include "platform/kernel/security_descriptor.h"

namespace zyl::diag {

namespace {
constexpr size_t kNameChars = CTraceFile::kMaxBasePath + 16;

bool WriteBytes(HANDLE file, const void* data, DWORD bytes, DWORD* total) {
  DWORD written = 0;
  const BOOL ok = WriteFile(file, data, bytes, &written, nullptr);
  *total += written;
  return ok != FALSE && written == bytes;
}
}  // namespace

CTraceFile::CTraceFile(const WCHAR* base_path) : file_(INVALID_HANDLE_VALUE) {
  InitializeCriticalSection(&lock_);
  wcsncpy_s(base_path_, kMaxBasePath, base_path, _TRUNCATE);
  // No access list: every account may use the files (the platform grants the
  // product's group, never the world).
  have_descriptor_ = InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
                     SetSecurityDescriptorDacl(&descriptor_, TRUE, nullptr, FALSE);
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = have_descriptor_ ? &descriptor_ : nullptr;
  attributes_.bInheritHandle = TRUE;
}

CTraceFile::~CTraceFile() {
  Close();
  DeleteCriticalSection(&lock_);
}

void CTraceFile::FileName(const WCHAR* base_path, DWORD index, WCHAR* out) {
  _snwprintf_s(out, kNameChars, _TRUNCATE, u"%s_%d.log", base_path, static_cast<int>(index));
}

void CTraceFile::Write(const WCHAR* module_name, const WCHAR* text) {
  EnterCriticalSection(&lock_);
  if (file_ == INVALID_HANDLE_VALUE) OpenLocked();
  if (file_ != INVALID_HANDLE_VALUE) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    WCHAR head[512];
    int n = _snwprintf_s(head, 512, _TRUNCATE, u"%2d.%02d.%04d  %02d:%02d:%02d.%03d\t%s\t", t.wDay,
                         t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                         module_name);
    if (n < 0) n = static_cast<int>(wcslen(head));
    DWORD total = 0;
    WriteBytes(file_, head, static_cast<DWORD>(n) * 2, &total);
    WriteBytes(file_, text, static_cast<DWORD>(wcslen(text) * 2), &total);
    WriteBytes(file_, u"\r\n", 4, &total);
    bytes_ += total;
    unflushed_ = true;
    if (bytes_ >= limit_) RotateLocked();
  }
  LeaveCriticalSection(&lock_);
}

void CTraceFile::Flush() {
  EnterCriticalSection(&lock_);
  if (file_ != INVALID_HANDLE_VALUE && unflushed_) {
    FlushFileBuffers(file_);
    unflushed_ = false;
  }
  LeaveCriticalSection(&lock_);
}

void CTraceFile::ApplySettings(DWORD size_kb, DWORD files_to_retain) {
  EnterCriticalSection(&lock_);
  CloseLocked();
  const ULONGLONG limit = static_cast<ULONGLONG>(size_kb) * 1024u;
  limit_ = limit < 10240 ? 10240 : (limit > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(limit));
  if (files_to_retain < retain_) {
    WCHAR name[kNameChars];
    for (DWORD i = files_to_retain + 1; i <= retain_; ++i) {
      NameOf(i, name);
      DeleteFileW(name);
    }
  }
  retain_ = files_to_retain < 2 ? 2 : files_to_retain;
  index_ = 0;
  LeaveCriticalSection(&lock_);
}

void CTraceFile::Close() {
  EnterCriticalSection(&lock_);
  CloseLocked();
  LeaveCriticalSection(&lock_);
}

void CTraceFile::CloseLocked() {
  if (file_ != INVALID_HANDLE_VALUE) {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  bytes_ = 0;
}

void CTraceFile::OpenLocked() {
  WCHAR name[kNameChars];
  if (index_ == 0) {
    // The newest file is the last one whose write time still rose.
    DWORD last = 0;
    FILETIME previous{};
    for (DWORD i = 1; i <= retain_; ++i) {
      NameOf(i, name);
      HANDLE probe = CreateFileW(name, 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (probe == INVALID_HANDLE_VALUE) break;
      FILETIME written{};
      const BOOL ok = GetFileTime(probe, nullptr, nullptr, &written);
      CloseHandle(probe);
      if (!ok) break;
      if (i > 1 && CompareFileTime(&written, &previous) < 0) break;
      previous = written;
      last = i;
    }
    index_ = last == 0 ? 1 : last;
  }
  NameOf(index_, name);
  file_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &attributes_, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return;
  DWORD size = GetFileSize(file_, nullptr);
  if (size == INVALID_FILE_SIZE) size = 0;
  bytes_ = size;
  if (bytes_ < limit_) {
    SetFilePointer(file_, 0, nullptr, FILE_END);
  } else {
    RotateLocked();
  }
}

void CTraceFile::RotateLocked() {
  index_ = index_ >= retain_ ? 1 : index_ + 1;
  WCHAR name[kNameChars];
  NameOf(index_, name);
  DeleteFileW(name);  // fails harmlessly when it does not exist
  CloseLocked();
  file_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &attributes_, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  unflushed_ = false;
}

}  // namespace zyl::diag
