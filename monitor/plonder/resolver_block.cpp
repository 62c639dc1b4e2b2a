#include "monitor/plonder/resolver_block.h"

#include "platform/base/wide_string.h"

namespace plonder {

namespace {

// The key of a used entry when it ends inside its field and is not empty (a
// key written by another process may fill its field without a terminator).
bool TerminatedKey(const NameResolverMap::Entry& entry, std::u16string* key) {
  const size_t room = sizeof entry.key / sizeof entry.key[0];
  size_t length = 0;
  while (length < room && entry.key[length] != 0) ++length;
  if (length == 0 || length == room) return false;
  key->assign(entry.key, length);
  return true;
}

}  // namespace

CShmNameResolver::CShmNameResolver() {
  table_.createHashTable(kNameResolverName, kNameResolverCapacity);
}

HRESULT CShmNameResolver::lookUp(const std::u16string& name, DWORD* address) const {
  *address = 0;
  // A name with a zero inside would be cut short by the table's comparison.
  if (name.find(u'\0') != std::u16string::npos) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  std::u16string key(name);
  CharUpperW(key.data());
  zyl::CShmTableLock lock(table_);
  const DWORD* found = lock.held() ? table_.FindValue(key.c_str()) : nullptr;
  if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *address = *found;
  return S_OK;
}

bool CShmNameResolver::findName(DWORD address, std::u16string* name) const {
  zyl::CShmTableLock lock(table_);
  if (!lock.held()) return false;
  for (const auto* entry = table_.GetFirstEntry(); entry != nullptr;
       entry = table_.GetNextEntry(entry)) {
    if (entry->value == address && TerminatedKey(*entry, name)) return true;
  }
  return false;
}

const CShmNameResolver& ResolverBlock() {
  static const CShmNameResolver block;
  return block;
}

}  // namespace plonder
