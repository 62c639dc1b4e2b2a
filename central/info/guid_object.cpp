/*
 * Searches and checks the fixed arrays of GUID objects and the texts of a table entry. The
 * functions keep no state and take no lock; they work on the memory the caller passes. A search
 * without a hit returns the array size, which callers must test before using it as an index.
 */
#include "central/info/guid_object.h"

#include <cstring>

#include "platform/base/errors.h"

namespace zyl::ketterly {

// A null pointer and an all-zero GUID count alike.
bool IsNullGuid(const GUID* guid) {
  static const GUID kNull{};
  return !guid || std::memcmp(guid, &kNull, sizeof(GUID)) == 0;
}

int FindGuidObject(const tagQvEGUIDObject* objects, const GUID& guid) {
  for (int i = 0; i < kGuidObjects; ++i)
    if (std::memcmp(&objects[i].guid, &guid, sizeof(GUID)) == 0) return i;
  return kGuidObjects;
}

// Only the reference count decides; a GUID still present in the object is ignored.
int FreeGuidObject(const tagQvEGUIDObject* objects) {
  for (int i = 0; i < kGuidObjects; ++i)
    if (objects[i].wRefs == 0) return i;
  return kGuidObjects;
}

// Reads at most max + 1 characters. With max 15, a text of 15 gives 15 and any longer one gives
// 16, which callers take as too long.
size_t BoundedLength(const WCHAR* text, size_t max) {
  size_t n = 0;
  while (n <= max && text[n]) ++n;
  return n;
}

HRESULT CopyNameAndProtocol(WCHAR (&name)[16], WCHAR (&protocol)[129], const WCHAR* newName,
                            const WCHAR* newProtocol) {
  if (!newName || !newProtocol) return E_INVALIDARG;
  // Both lengths are checked before either copy, so a refused call leaves both fields as they
  // were.
  size_t nameLength = BoundedLength(newName, kMaxName);
  size_t protocolLength = BoundedLength(newProtocol, kMaxProtocol);
  if (nameLength > kMaxName || protocolLength > kMaxProtocol) return E_INVALIDARG;
  std::memcpy(name, newName, nameLength * sizeof(WCHAR));
  name[nameLength] = 0;
  std::memcpy(protocol, newProtocol, protocolLength * sizeof(WCHAR));
  protocol[protocolLength] = 0;
  return S_OK;
}

bool UsesService(const tagQvEGUIDObject* objects, uint16_t activeHostCount, const WCHAR* protocol) {
  // {F7529914-2A57-4C7A-9B18-614BE73C9276} and {2C004D2D-91DD-4A05-AE95-6AE69202445B}.
  static const GUID kPhysical{
      0xF7529914, 0x2A57, 0x4C7A, {0x9B, 0x18, 0x61, 0x4B, 0xE7, 0x3C, 0x92, 0x76}};
  static const GUID kRedundancy{
      0x2C004D2D, 0x91DD, 0x4A05, {0xAE, 0x95, 0x6A, 0xE6, 0x92, 0x02, 0x44, 0x5B}};
  bool service = false;
  for (int i = 0; i < kGuidObjects; ++i) {
    if (!objects[i].wRefs) continue;
    if (std::memcmp(&objects[i].guid, &kPhysical, sizeof(GUID)) == 0 ||
        std::memcmp(&objects[i].guid, &kRedundancy, sizeof(GUID)) == 0)
      continue;
    service = true;
  }
  WCHAR text[kMaxProtocol + 1];
  // The text may lack a terminator, so it is cut to 128 characters and terminated in a local copy
  // before the comparison.
  size_t n = BoundedLength(protocol, kMaxProtocol);
  if (n > kMaxProtocol) n = kMaxProtocol;
  std::memcpy(text, protocol, n * sizeof(WCHAR));
  text[n] = 0;
  return service && (activeHostCount > 0 || EqualsNoCase(text, u"HTTP"));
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
