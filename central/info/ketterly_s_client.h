// KetterlySClient: one entry of the client map of a server computer: a
// client computer, its protocol, the services its connections use (GUID
// objects; their process slots stay zero), the aggregated connect state and
// the active-host count the client publishes. Plain data of 7220 bytes,
// copied bytewise; changed only under the table's mutex. Exported with its
// methods.
#pragma once

#include <cstddef>
#include <cstdint>

#include "central/info/guid_object.h"

class KetterlySClient {
 public:
  KetterlySClient();
  ~KetterlySClient();
  KetterlySClient& operator=(const KetterlySClient& other);

  HRESULT SetServerProtocol(const WCHAR* name, const WCHAR* protocol);
  HRESULT AddGUIDObjectRef(const GUID* guid);
  HRESULT ReleaseGUIDObjectRef(const GUID* guid);
  HRESULT SetConnectState(const GUID* guid, uint16_t state, int& changed);
  HRESULT GetConnectState(const GUID* guid, uint16_t* state) const;

  uint16_t GetActiveHostCount() const { return m_wActiveHost; }
  uint16_t GetGUIDObjectsCount() const { return m_wGUIDObjects; }
  uint16_t GetGUIDObjectsRefCount() const { return m_wRefs; }
  const tagQvEGUIDObject* GetGUIDObjectArrayPtr() const { return m_objects; }
  int GetGUIDObjectMAXCount() const { return zyl::ketterly::kGuidObjects; }
  void SetActiveHostCount(uint16_t count) { m_wActiveHost = count; }
  void SetMarkRemoved(bool removed);
  const WCHAR* GetClientName() const { return m_szName; }
  const WCHAR* GetProtocol() const { return m_szProtocol; }
  uint16_t GetClientConnectState() const { return m_wConnectState; }

  // Recomputes the sums and the state from the GUID objects and forces the
  // texts' terminators (after a writer died halfway through a change).
  void Rebuild();

 private:
  int FindGUIDObject(const GUID* guid) const;
  int GetFreeGUIDObjectIndex() const;
  HRESULT RemoveAll();
  void EvaluateClientConnectState();

  WCHAR m_szName[16];
  WCHAR m_szProtocol[129];
  uint16_t m_wPadding1;
  tagQvEGUIDObject m_objects[32];
  uint16_t m_wConnectState;
  uint16_t m_wGUIDObjects;
  uint16_t m_wRefs;
  uint16_t m_wActiveHost;
  uint8_t m_bMarkRemoved;
  uint8_t m_padding2[3];
  DWORD m_dwMarkRemovedTick;

  friend struct KetterlySClientLayout;
};

struct KetterlySClientLayout {
  static_assert(sizeof(KetterlySClient) == 7220);
  static_assert(offsetof(KetterlySClient, m_objects) == 292);
  static_assert(offsetof(KetterlySClient, m_wConnectState) == 7204);
  static_assert(offsetof(KetterlySClient, m_bMarkRemoved) == 7212);
  static_assert(offsetof(KetterlySClient, m_dwMarkRemovedTick) == 7216);
};
