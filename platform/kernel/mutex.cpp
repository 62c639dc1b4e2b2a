/*
 * Win32 mutex calls as a thin layer over the shared sync objects: the A variants convert the name
 * and forward to the W ones, and release finds the object by its handle.
 */
#include "platform/kernel/mutex.h"

#include <string>

#include "platform/base/errors.h"
#include "platform/kernel/sync_object.h"

using zyl::platform::SyncKind;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name) {
  bool created;
  // An initial owner owns the record from its creation on: taking it after
  // the creation would let another process that opens the name first win it.
  HANDLE h = zyl::platform::CreateSync(
      SyncKind::kMutex, name, attributes,
      initial_owner ? zyl::platform::InitMutexOwnedByCaller : nullptr, nullptr, &created);
  // A mutex that already existed is not adopted, even with initial_owner set: the caller gets a
  // handle without ownership.
  if (h && created && initial_owner) {
    // The last error left by CreateSync is part of the result, so the adoption must not alter it.
    DWORD status = GetLastError();
    zyl::platform::LookupSync(h, SyncKind::kMutex)->AdoptCreatorOwnership();
    SetLastError(status);
  }
  return h;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return CreateMutexW(attributes, initial_owner, wide);
}

HANDLE OpenMutexW(DWORD /*desired_access*/, BOOL /*inherit_handle*/, LPCWSTR name) {
  return zyl::platform::OpenSync(SyncKind::kMutex, name);
}

HANDLE OpenMutexA(DWORD desired_access, BOOL inherit_handle, LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return OpenMutexW(desired_access, inherit_handle, wide);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = zyl::platform::LookupSync(mutex, SyncKind::kMutex);
  // No mutex found for this handle; the FALSE below instead means the object refused the release.
  if (!object) return FALSE;
  return object->ReleaseMutexOwnership() ? TRUE : FALSE;
}
