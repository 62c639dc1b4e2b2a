/*
 * Keeps one server's entry: its GUID objects, the process slots inside each, and totals over both
 * levels. Calls by GUID find the object, then the slot of the process, change the slot, and carry
 * the result up to the object and then to the server. The Evaluate functions derive states and
 * active-host counts from the level below, so objects must be current before the server is
 * evaluated. Nothing here locks; the caller has to serialise access.
 */
#include "central/info/ketterly_c_server.h"

#include <cstring>

#include "platform/base/errors.h"

using namespace zyl::ketterly;

// The entry is plain data, and all zeros means an empty one.
KetterlyCServer::KetterlyCServer() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

KetterlyCServer::~KetterlyCServer() {}

KetterlyCServer& KetterlyCServer::operator=(const KetterlyCServer& other) {
  if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof *this);
  return *this;
}

HRESULT KetterlyCServer::SetServerProtocol(const WCHAR* host, const WCHAR* protocol) {
  return CopyNameAndProtocol(m_szHost, m_szProtocol, host, protocol);
}

int KetterlyCServer::FindGUIDObject(const GUID* guid) const {
  return FindGuidObject(m_objects, *guid);
}

int KetterlyCServer::GetFreeGUIDObjectIndex() const { return FreeGuidObject(m_objects); }

// A slot counts only with references. A cleared slot holds pid 0, so without that test a search
// for pid 0 would hit it.
int KetterlyCServer::GetClientPIDIdxFromGUIDObject(int object, DWORD pid) const {
  for (int i = 0; i < kProcessSlots; ++i)
    if (m_objects[object].processes[i].dwPID == pid && m_objects[object].processes[i].wRefs)
      return i;
  return kProcessSlots;
}

// Counts in the slot only; AddGUIDObjectRef raises the object's and the server's totals. A
// seventeenth process finds no slot and gets E_OUTOFMEMORY.
HRESULT KetterlyCServer::AddRefClientPIDToGUIDObject(int object, DWORD pid) {
  tagQvEGUIDObject& o = m_objects[object];
  int slot = GetClientPIDIdxFromGUIDObject(object, pid);
  if (slot == kProcessSlots) {
    for (slot = 0; slot < kProcessSlots && o.processes[slot].wRefs; ++slot) {
    }
    if (slot == kProcessSlots) return E_OUTOFMEMORY;
    o.processes[slot] = tagQvEProcessSlot{pid, 1, 0, 0, 0};
    return S_OK;
  }
  if (o.processes[slot].wRefs == 0xFFFF) return E_OUTOFMEMORY;
  ++o.processes[slot].wRefs;
  return S_OK;
}

HRESULT KetterlyCServer::AddGUIDObjectRef(const GUID* guid, DWORD pid) {
  if (IsNullGuid(guid)) return E_INVALIDARG;
  int object = FindGUIDObject(guid);
  bool fresh = false;
  if (object == kGuidObjects) {
    object = GetFreeGUIDObjectIndex();
    if (object == kGuidObjects) return E_OUTOFMEMORY;
    std::memset(&m_objects[object], 0, sizeof(tagQvEGUIDObject));
    m_objects[object].guid = *guid;
    fresh = true;
  }
  HRESULT hr = AddRefClientPIDToGUIDObject(object, pid);
  if (FAILED(hr)) {
    // Takes back the object just claimed, so a failed call leaves no GUID without references
    // behind.
    if (fresh) std::memset(&m_objects[object], 0, sizeof(tagQvEGUIDObject));
    return hr;
  }
  // Two adds by process 100 and one by process 200 for a new GUID give slot counts 2 and 1, an
  // object count of 3, 3 more server references and 1 more GUID object.
  ++m_objects[object].wRefs;
  ++m_wRefs;
  if (fresh) ++m_wGUIDObjects;
  return S_OK;
}

// Among processes a disconnect wins: one connected and one disconnected slot make the object
// disconnected.
void KetterlyCServer::EvaluateGUIDObjectMembers(int object) {
  tagQvEGUIDObject& o = m_objects[object];
  uint32_t active = 0;
  bool anyDisconnected = false, anyConnected = false;
  for (const auto& slot : o.processes) {
    if (!slot.wRefs) continue;
    active += slot.wActiveHost;
    anyDisconnected |= slot.wConnectState == kKetterlyStateDisconnected;
    anyConnected |= slot.wConnectState == kKetterlyStateConnected;
  }
  // Summed in 32 bits and capped, as 16 slots of 65535 would overflow the 16-bit field.
  o.wActiveHost = static_cast<uint16_t>(active > 0xFFFF ? 0xFFFF : active);
  o.wConnectState = anyDisconnected
                        ? kKetterlyStateDisconnected
                        : (anyConnected ? kKetterlyStateConnected : kKetterlyStateNotReported);
}

// Among objects the rule is the reverse: a single connected object makes the server connected,
// whatever the others report.
void KetterlyCServer::EvaluateServerConnectState() {
  bool anyDisconnected = false, anyConnected = false;
  for (const auto& o : m_objects) {
    if (!o.wRefs) continue;
    anyConnected |= o.wConnectState == kKetterlyStateConnected;
    anyDisconnected |= o.wConnectState == kKetterlyStateDisconnected;
  }
  m_wConnectState =
      anyConnected ? kKetterlyStateConnected
                   : (anyDisconnected ? kKetterlyStateDisconnected : kKetterlyStateNotReported);
}

void KetterlyCServer::EvaluateActiveHostCount() {
  uint32_t active = 0;
  for (const auto& o : m_objects)
    if (o.wRefs) active += o.wActiveHost;
  m_wActiveHost = static_cast<uint16_t>(active > 0xFFFF ? 0xFFFF : active);
}

// Gives back one reference. The slot's active-host share goes only with its last reference: if the
// slot held 2 of the object's 5, the object falls to 3 and a server count of 7 drops by 2 to 5.
// With references left in the slot the drop is 0.
HRESULT KetterlyCServer::ReleaseClientPIDFromGUIDObject(int object, DWORD pid) {
  tagQvEGUIDObject& o = m_objects[object];
  const uint16_t activeBefore = o.wActiveHost;
  int slot = GetClientPIDIdxFromGUIDObject(object, pid);
  if (slot == kProcessSlots) return E_INVALIDARG;
  if (o.processes[slot].wRefs) --o.processes[slot].wRefs;
  if (o.wRefs) --o.wRefs;
  if (o.processes[slot].wRefs == 0) {
    std::memset(&o.processes[slot], 0, sizeof(tagQvEProcessSlot));
    EvaluateGUIDObjectMembers(object);
  }
  if (m_wRefs) --m_wRefs;
  const uint16_t drop = activeBefore > o.wActiveHost ? activeBefore - o.wActiveHost : 0;
  m_wActiveHost = m_wActiveHost > drop ? m_wActiveHost - drop : 0;
  // The last reference frees the object; its GUID is cleared so that later searches do not find
  // it, and the server's values are derived again without it.
  if (o.wRefs == 0) {
    o.wActiveHost = 0;
    std::memset(&o.guid, 0, sizeof(GUID));
    if (m_wGUIDObjects) --m_wGUIDObjects;
    EvaluateServerConnectState();
    EvaluateActiveHostCount();
  }
  return S_OK;
}

HRESULT KetterlyCServer::RemovePIDEntries(DWORD pid) {
  bool released = false;
  for (int object = 0; object < kGuidObjects; ++object) {
    if (!m_objects[object].wRefs) continue;
    int slot = GetClientPIDIdxFromGUIDObject(object, pid);
    if (slot == kProcessSlots) continue;
    // The count is copied into n before the loop, because the last release clears the slot.
    // Exactly that many releases bring slot, object and server counts down together.
    for (uint16_t n = m_objects[object].processes[slot].wRefs; n > 0; --n) {
      ReleaseClientPIDFromGUIDObject(object, pid);
      released = true;
    }
  }
  return released ? S_OK : S_FALSE;
}

HRESULT KetterlyCServer::ReleaseGUIDObjectRef(const GUID* guid, DWORD pid) {
  // A null pointer and an all-zero GUID differ here: the first releases everything the process
  // holds on this server, the second is refused.
  if (!guid) return RemovePIDEntries(pid);
  if (IsNullGuid(guid)) return E_INVALIDARG;
  int object = FindGUIDObject(guid);
  if (object == kGuidObjects) return TYPE_E_ELEMENTNOTFOUND;
  return ReleaseClientPIDFromGUIDObject(object, pid);
}

// `changed` is set only when the server's own state moves and is never cleared here;
// SetConnectState clears it first. A second connected object leaves a connected server as it is,
// so nothing is signalled.
HRESULT KetterlyCServer::SetConnectStateGUIDObject(int object, uint16_t state, DWORD pid,
                                                   int& changed) {
  tagQvEGUIDObject& o = m_objects[object];
  int slot = GetClientPIDIdxFromGUIDObject(object, pid);
  if (slot == kProcessSlots) return E_INVALIDARG;
  const uint16_t objectBefore = o.wConnectState;
  if (o.processes[slot].wConnectState != state) {
    o.processes[slot].wConnectState = state;
    EvaluateGUIDObjectMembers(object);
  }
  if (o.wConnectState != objectBefore) {
    const uint16_t serverBefore = m_wConnectState;
    EvaluateServerConnectState();
    if (m_wConnectState != serverBefore) changed = 1;
  }
  return S_OK;
}

HRESULT KetterlyCServer::SetConnectState(const GUID* guid, uint16_t state, DWORD pid,
                                         int& changed) {
  changed = 0;
  if (IsNullGuid(guid)) return E_INVALIDARG;
  int object = FindGUIDObject(guid);
  if (object == kGuidObjects) return TYPE_E_ELEMENTNOTFOUND;
  return SetConnectStateGUIDObject(object, state, pid, changed);
}

HRESULT KetterlyCServer::GetConnectState(const GUID* guid, uint16_t* state) const {
  if (!state) return E_INVALIDARG;
  *state = 0;
  // Without a GUID the caller gets the state of the whole server, and S_FALSE tells it apart from
  // the state of one object.
  if (IsNullGuid(guid)) {
    *state = m_wConnectState;
    return S_FALSE;
  }
  int object = FindGUIDObject(guid);
  if (object == kGuidObjects) return TYPE_E_ELEMENTNOTFOUND;
  *state = m_objects[object].wConnectState;
  return S_OK;
}

HRESULT KetterlyCServer::UseAsActiveHostGUIDObject(int object, int active, DWORD pid) {
  tagQvEGUIDObject& o = m_objects[object];
  int slot = GetClientPIDIdxFromGUIDObject(object, pid);
  if (slot == kProcessSlots) return E_INVALIDARG;
  bool changed = false;
  if (active) {
    // Slot and object must both have room, so that the two counts rise together. At the limit the
    // call changes nothing and still returns S_OK.
    if (o.processes[slot].wActiveHost < 0xFFFF && o.wActiveHost < 0xFFFF) {
      ++o.processes[slot].wActiveHost;
      ++o.wActiveHost;
      changed = true;
    }
  } else if (o.processes[slot].wActiveHost > 0) {
    --o.processes[slot].wActiveHost;
    if (o.wActiveHost) --o.wActiveHost;
    changed = true;
  }
  if (changed) EvaluateActiveHostCount();
  return S_OK;
}

HRESULT KetterlyCServer::UseAsActiveHost(const GUID* guid, int active, DWORD pid) {
  if (IsNullGuid(guid)) return E_INVALIDARG;
  int object = FindGUIDObject(guid);
  if (object == kGuidObjects) return TYPE_E_ELEMENTNOTFOUND;
  return UseAsActiveHostGUIDObject(object, active, pid);
}

// Derives every total again from the process slots and ignores the stored totals. The texts get
// their terminators first, then each object is settled, and the server's values come last because
// they read the objects.
void KetterlyCServer::Rebuild() {
  m_szHost[15] = 0;
  m_szProtocol[128] = 0;
  uint32_t refs = 0;
  uint16_t objects = 0;
  for (int object = 0; object < kGuidObjects; ++object) {
    tagQvEGUIDObject& o = m_objects[object];
    uint32_t objectRefs = 0;
    for (auto& slot : o.processes) {
      // States above 2 are reset before the evaluation below reads them.
      if (slot.wConnectState > kKetterlyStateConnected)
        slot.wConnectState = kKetterlyStateNotReported;
      objectRefs += slot.wRefs;
    }
    // An object without references or without a GUID is wiped whole, so its slots cannot add to
    // any total.
    if (objectRefs == 0 || IsNullGuid(&o.guid)) {
      std::memset(&o, 0, sizeof o);
      continue;
    }
    o.wRefs = static_cast<uint16_t>(objectRefs > 0xFFFF ? 0xFFFF : objectRefs);
    EvaluateGUIDObjectMembers(object);
    refs += o.wRefs;
    ++objects;
  }
  m_wRefs = static_cast<uint16_t>(refs > 0xFFFF ? 0xFFFF : refs);
  m_wGUIDObjects = objects;
  EvaluateServerConnectState();
  EvaluateActiveHostCount();
}
