#include "central/info/guid_object.h"

#include <cstring>

#include "platform/base/errors.h"

namespace zyl::ketterly {

bool IsNullGuid(const GUID* guid) {
  static const GUID kNull{};
  return !guid || std::memcmp(guid, &kNull, sizeof(GUID)) == 0;
}

int FindGuidObject(const tagQvEGUIDObject* objects, const GUID& guid) {
  for (int i = 0; i < kGuidObjects; ++i)
    if (std::memcmp(&objects[i].guid, &guid, sizeof(GUID)) == 0) return i;
  return kGuidObjects;
}

int FreeGuidObject(const tagQvEGUIDObject* objects) {
  for (int i = 0; i < kGuidObjects; ++i)
    if (objects[i].wRefs == 0) return i;
  return kGuidObjects;
}

size_t BoundedLength(const WCHAR* text, size_t max) {
  size_t n = 0;
  while (n <= max && text[n]) ++n;
  return n;
}

HRESULT CopyNameAndProtocol(WCHAR (&name)[16], WCHAR (&protocol)[129], const WCHAR* newName,
                            const WCHAR* newProtocol) {
  if (!newName || !newProtocol) return E_INVALIDARG;
  size_t nameLength = BoundedLength(newName, kMaxName);
  size_t protocolLength = BoundedLength(newProtocol, kMaxProtocol);
  if (nameLength > kMaxName || protocolLength > kMaxProtocol) return E_INVALIDARG;
  std::memcpy(name, newName, nameLength * sizeof(WCHAR));
  name[nameLength] = 0;
  std::memcpy(protocol, newProtocol, protocolLength * sizeof(WCHAR));
  protocol[protocolLength] = 0;
  return S_OK;
}

bool EqualsNoCase(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    WCHAR x = *a, y = *b;
    if (x >= u'a' && x <= u'z') x = static_cast<WCHAR>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<WCHAR>(y - 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

}  // namespace zyl::ketterly
