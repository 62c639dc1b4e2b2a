/*
 * Keeps the reference counts and connect states of one client's services. Each GUID object counts
 * its own references, m_wRefs sums them, and m_wConnectState is derived from the objects in use.
 * Changes go through add, release and set, which keep these values in step; Rebuild derives them
 * afresh from the objects.
 */
#include "central/info/ketterly_s_client.h"

#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"

using namespace zyl::ketterly;

KetterlySClient::KetterlySClient() {
  m_szName[0] = 0;
  m_szProtocol[0] = 0;
  std::memset(m_objects, 0, sizeof m_objects);
  // Clears from m_wConnectState to the end of the object, 7220 - 7204 = 16 bytes, so the counters,
  // the mark, its padding and the tick all start at zero.
  std::memset(&m_wConnectState, 0,
              sizeof(KetterlySClient) - offsetof(KetterlySClient, m_wConnectState));
}

KetterlySClient::~KetterlySClient() {}

KetterlySClient& KetterlySClient::operator=(const KetterlySClient& other) {
  if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof *this);
  return *this;
}

HRESULT KetterlySClient::SetServerProtocol(const WCHAR* name, const WCHAR* protocol) {
  return CopyNameAndProtocol(m_szName, m_szProtocol, name, protocol);
}

// The tick is renewed when the mark is cleared too, not only when it is set.
void KetterlySClient::SetMarkRemoved(bool removed) {
  m_bMarkRemoved = removed ? 1 : 0;
  m_dwMarkRemovedTick = GetTickCount();
}

int KetterlySClient::FindGUIDObject(const GUID* guid) const {
  return FindGuidObject(m_objects, *guid);
}

int KetterlySClient::GetFreeGUIDObjectIndex() const { return FreeGuidObject(m_objects); }

HRESULT KetterlySClient::AddGUIDObjectRef(const GUID* guid) {
  if (IsNullGuid(guid)) return E_INVALIDARG;
  int object = FindGUIDObject(guid);
  if (object == kGuidObjects) {
    object = GetFreeGUIDObjectIndex();
    if (object == kGuidObjects) return E_OUTOFMEMORY;
    // Releasing the last reference clears only the GUID, so a reused slot can still hold an old
    // connect state; this wipes it.
    std::memset(&m_objects[object], 0, sizeof(tagQvEGUIDObject));
    m_objects[object].guid = *guid;
    ++m_wGUIDObjects;
  }
  if (m_objects[object].wRefs == 0xFFFF || m_wRefs == 0xFFFF) return E_OUTOFMEMORY;
  ++m_objects[object].wRefs;
  ++m_wRefs;
  return S_OK;
}

// One disconnected service outweighs any number of connected ones: connected, connected,
// disconnected gives disconnected. Slots without references are skipped because their state may be
// left over.
void KetterlySClient::EvaluateClientConnectState() {
  bool anyDisconnected = false, anyConnected = false;
  for (const auto& o : m_objects) {
    if (!o.wRefs) continue;
    anyDisconnected |= o.wConnectState == kKetterlyStateDisconnected;
    anyConnected |= o.wConnectState == kKetterlyStateConnected;
  }
  m_wConnectState = anyDisconnected
                        ? kKetterlyStateDisconnected
                        : (anyConnected ? kKetterlyStateConnected : kKetterlyStateNotReported);
}

HRESULT KetterlySClient::RemoveAll() {
  bool released = false;
  for (auto& o : m_objects) {
    if (!o.wRefs) continue;
    // The last release zeroes o.guid, so the loop works with a copy. With three references it
    // releases three times, and the third frees the slot.
    GUID guid = o.guid;
    for (uint16_t n = o.wRefs; n > 0; --n) ReleaseGUIDObjectRef(&guid);
    released = true;
  }
  return released ? S_OK : S_FALSE;
}

// A null pointer drops the references of all services, whereas a null GUID is refused.
HRESULT KetterlySClient::ReleaseGUIDObjectRef(const GUID* guid) {
  if (!guid) return RemoveAll();
  if (IsNullGuid(guid)) return E_INVALIDARG;
  int object = FindGUIDObject(guid);
  if (object == kGuidObjects) return TYPE_E_ELEMENTNOTFOUND;
  tagQvEGUIDObject& o = m_objects[object];
  if (o.wRefs == 0) return S_OK;
  --o.wRefs;
  if (m_wRefs) --m_wRefs;
  if (o.wRefs == 0) {
    std::memset(&o.guid, 0, sizeof(GUID));
    if (m_wGUIDObjects) --m_wGUIDObjects;
    EvaluateClientConnectState();
  }
  return S_OK;
}

HRESULT KetterlySClient::SetConnectState(const GUID* guid, uint16_t state, int& changed) {
  changed = 0;
  if (IsNullGuid(guid)) return E_INVALIDARG;
  int object = FindGUIDObject(guid);
  if (object == kGuidObjects) return TYPE_E_ELEMENTNOTFOUND;
  if (m_objects[object].wConnectState != state) {
    m_objects[object].wConnectState = state;
    changed = 1;
    EvaluateClientConnectState();
  }
  return S_OK;
}

// A null GUID asks for the aggregated state. For an unknown service the output is 0 along with the
// error.
HRESULT KetterlySClient::GetConnectState(const GUID* guid, uint16_t* state) const {
  if (!state) return E_INVALIDARG;
  *state = 0;
  if (IsNullGuid(guid)) {
    *state = m_wConnectState;
    return S_OK;
  }
  int object = FindGUIDObject(guid);
  if (object == kGuidObjects) return TYPE_E_ELEMENTNOTFOUND;
  *state = m_objects[object].wConnectState;
  return S_OK;
}

void KetterlySClient::Rebuild() {
  m_szName[15] = 0;
  m_szProtocol[128] = 0;
  // Summed in 32 bits because 32 objects of up to 65535 references can reach 2097120; the stored
  // sum is capped at 65535.
  uint32_t refs = 0;
  uint16_t objects = 0;
  for (auto& o : m_objects) {
    // A slot lacking either references or a GUID is half written and is wiped whole.
    if (o.wRefs == 0 || IsNullGuid(&o.guid)) {
      std::memset(&o, 0, sizeof o);
      continue;
    }
    if (o.wConnectState > kKetterlyStateConnected) o.wConnectState = kKetterlyStateNotReported;
    refs += o.wRefs;
    ++objects;
  }
  m_wRefs = static_cast<uint16_t>(refs > 0xFFFF ? 0xFFFF : refs);
  m_wGUIDObjects = objects;
  EvaluateClientConnectState();
}
