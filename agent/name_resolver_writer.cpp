#include "agent/name_resolver_writer.h"

#include <string>

#include "common/base/global_file_mapping.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"

namespace zyl::agent {
namespace {

// The ping library reads entries of 136 bytes: key, address at 128, used
// byte at 132.
static_assert(CShmNameResolverWriter::kEntrySize == 136);

std::u16string KeyOf(const WCHAR* name) {
  std::u16string key(name ? name : u"");
  if (key.size() > CShmNameResolverWriter::kMaxKeyChars)
    key.resize(CShmNameResolverWriter::kMaxKeyChars);
  if (!key.empty()) CharUpperW(key.data());
  return key;
}

}  // namespace

DWORD CShmNameResolverWriter::open() {
  return createHashTable(kNameResolverBlock, kCapacity, &CreateGlobalFileMapping);
}

HRESULT CShmNameResolverWriter::setEntry(const WCHAR* name, DWORD address) {
  const std::u16string key = KeyOf(name);
  if (key.empty()) return E_INVALIDARG;
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  if (DWORD* value = FindValue(key.c_str())) {
    *value = address;
    return S_OK;
  }
  return insertByPtr(key.c_str(), &address) ? S_OK : E_FAIL;
}

HRESULT CShmNameResolverWriter::removeEntry(const WCHAR* name) {
  const std::u16string key = KeyOf(name);
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  return !key.empty() && Remove(key.c_str()) ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT CShmNameResolverWriter::clear() {
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  return Clear() ? S_OK : E_HANDLE;
}

}  // namespace zyl::agent
