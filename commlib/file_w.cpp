#include "commlib/file_w.h"

#include "platform/base/handle_table.h"
#include "platform/files/file_api.h"

namespace {

HANDLE Duplicate(HANDLE handle) {
  if (!handle) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

}  // namespace

CFILEW::CFILEW(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}

CFILEW::CFILEW(const CFILEW& other)
    : handle_(Duplicate(other.handle_)), use_exceptions_(other.use_exceptions_) {}

CFILEW& CFILEW::operator=(const CFILEW& other) {
  if (this != &other) {
    Replace(Duplicate(other.handle_));
    use_exceptions_ = other.use_exceptions_;
  }
  return *this;
}

CFILEW::~CFILEW() {
  if (handle_) CloseHandle(handle_);
}

void CFILEW::Replace(HANDLE handle) {
  if (handle_) CloseHandle(handle_);
  handle_ = handle;
}

BOOL CFILEW::OpenHandle(LPCWSTR name, DWORD access, DWORD disposition, DWORD attributes,
                        LPCWSTR operation) {
  // The handle held before goes first, so that it cannot stand in the way
  // of the new one by its sharing mode.
  Replace(nullptr);
  HANDLE h = CreateFileW(name, access, FILE_SHARE_READ, nullptr, disposition, attributes, nullptr);
  Replace(h == INVALID_HANDLE_VALUE ? nullptr : h);
  if (!handle_) throwException(operation);
  return handle_ != nullptr;
}

BOOL CFILEW::Open(LPCWSTR name) {
  return OpenHandle(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, u"CFILEA::Open");
}

BOOL CFILEW::Create(LPCWSTR name) {
  return OpenHandle(name, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY,
                    u"CFILEA::Create");
}

BOOL CFILEW::Close() {
  const BOOL ok = CloseHandle(handle_);
  handle_ = nullptr;
  if (!ok) throwException(u"CFILEA::Close");
  return ok;
}

DWORD CFILEW::Read(void* buffer, DWORD count) {
  DWORD done = 0;
  if (!ReadFile(handle_, buffer, count, &done, nullptr)) {
    throwException(u"CFILEA::Read");
    return 0;
  }
  return done;
}

DWORD CFILEW::Write(const void* buffer, DWORD count) {
  DWORD done = 0;
  if (!WriteFile(handle_, buffer, count, &done, nullptr) || done != count) {
    throwException(u"CFILEA::Write");
    return 0;
  }
  return count;
}

BOOL CFILEW::Seek(DWORD offset) {
  LONG high = 0;
  SetFilePointer(handle_, static_cast<LONG>(offset), &high, FILE_BEGIN);
  return TRUE;
}

DWORD CFILEW::getPos() { return SetFilePointer(handle_, 0, nullptr, FILE_END); }

DWORD CFILEW::getSize() { return GetFileSize(handle_, nullptr); }

void CFILEW::throwException(LPCWSTR text) {
  if (use_exceptions_) throw text;
}

void CFILEW::setUseExceptions(bool use_exceptions) { use_exceptions_ = use_exceptions; }
