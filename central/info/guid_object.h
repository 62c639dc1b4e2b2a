// The service records inside Ketterly's two information tables: one GUID
// object (a service used on a server, or used by a client) with its process
// slots, and the rules both tables share (finding, freeing and aggregating
// GUID objects). Plain data in shared memory: every loop is bounded by the
// fixed array sizes, never by a count read from the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/guid.h"
#include "platform/base/types.h"

// Connect states of the information tables.
inline constexpr uint16_t kKetterlyStateNotReported = 0;
inline constexpr uint16_t kKetterlyStateDisconnected = 1;
inline constexpr uint16_t kKetterlyStateConnected = 2;

struct tagQvEProcessSlot {
  uint32_t dwPID;
  uint16_t wRefs;
  uint16_t wActiveHost;
  uint16_t wConnectState;
  uint16_t wPadding;
};
static_assert(sizeof(tagQvEProcessSlot) == 12);

struct tagQvEGUIDObject {
  GUID guid;
  uint16_t wRefs;
  uint16_t wActiveHost;
  uint16_t wConnectState;
  uint16_t wPadding;
  tagQvEProcessSlot processes[16];
};
static_assert(sizeof(tagQvEGUIDObject) == 216);
static_assert(offsetof(tagQvEGUIDObject, processes) == 24);

namespace zyl::ketterly {

inline constexpr int kGuidObjects = 32;
inline constexpr int kProcessSlots = 16;
inline constexpr size_t kMaxName = 15;
inline constexpr size_t kMaxProtocol = 128;

bool IsNullGuid(const GUID* guid);
// Index of the object holding `guid` (bytewise), or kGuidObjects.
int FindGuidObject(const tagQvEGUIDObject* objects, const GUID& guid);
// First object with no references, or kGuidObjects.
int FreeGuidObject(const tagQvEGUIDObject* objects);
// Length of a text bounded by `max` + 1 characters; `max` + 1 when it has no
// terminator within them.
size_t BoundedLength(const WCHAR* text, size_t max);
// Copies a name and a protocol into fixed fields after the length checks;
// E_INVALIDARG for a null or over-long argument.
HRESULT CopyNameAndProtocol(WCHAR (&name)[16], WCHAR (&protocol)[129], const WCHAR* newName,
                            const WCHAR* newProtocol);
// Whole-string comparison without regard to ASCII case.
bool EqualsNoCase(const WCHAR* a, const WCHAR* b);

// Whether an entry is in use: some service with references other than
// the physical connection and the redundancy control, and either an
// active-host count above 0 or the protocol "HTTP" (any case). Connect state
// is the caller's to check.
bool UsesService(const tagQvEGUIDObject* objects, uint16_t activeHostCount, const WCHAR* protocol);

}  // namespace zyl::ketterly
