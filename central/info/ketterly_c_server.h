// KetterlyCServer: one entry of the server map of a client computer: a server
// host, its protocol, the services used on it (GUID objects with one slot per
// local process that uses the service), the aggregated connect state and the
// active-host count. Plain data of 7220 bytes, copied bytewise between
// processes and into the dialogs' copies; it lives in the shared table and
// is changed only under the table's mutex. Exported with its methods.
#pragma once

#include <cstddef>
#include <cstdint>

#include "central/info/guid_object.h"

class KetterlyCServer {
 public:
  KetterlyCServer();
  ~KetterlyCServer();
  KetterlyCServer& operator=(const KetterlyCServer& other);

  HRESULT SetServerProtocol(const WCHAR* host, const WCHAR* protocol);
  HRESULT AddGUIDObjectRef(const GUID* guid, DWORD pid);
  HRESULT ReleaseGUIDObjectRef(const GUID* guid, DWORD pid);
  HRESULT SetConnectState(const GUID* guid, uint16_t state, DWORD pid, int& changed);
  HRESULT GetConnectState(const GUID* guid, uint16_t* state) const;
  HRESULT UseAsActiveHost(const GUID* guid, int active, DWORD pid);

  uint16_t GetActiveHostCount() const { return m_wActiveHost; }
  uint16_t GetGUIDObjectsCount() const { return m_wGUIDObjects; }
  uint16_t GetGUIDObjectsRefCount() const { return m_wRefs; }
  const tagQvEGUIDObject* GetGUIDObjectArrayPtr() const { return m_objects; }
  int GetGUIDObjectMAXCount() const { return zyl::ketterly::kGuidObjects; }
  LONG GetODIObjID() const { return m_lODIObjID; }
  bool IsMarkRemoved() const { return m_bMarkRemoved != 0; }
  void SetODIObjID(LONG id) { m_lODIObjID = id; }
  void SetMarkRemoved(bool removed) { m_bMarkRemoved = removed ? 1 : 0; }
  const WCHAR* GetHostName() const { return m_szHost; }
  const WCHAR* GetProtocol() const { return m_szProtocol; }
  uint16_t GetServerConnectState() const { return m_wConnectState; }

  // Recomputes every sum and state from the process slots and forces the
  // texts' terminators: the entry is consistent again after a writer died
  // halfway through a change.
  void Rebuild();

 private:
  int FindGUIDObject(const GUID* guid) const;
  int GetFreeGUIDObjectIndex() const;
  HRESULT AddRefClientPIDToGUIDObject(int object, DWORD pid);
  HRESULT ReleaseClientPIDFromGUIDObject(int object, DWORD pid);
  int GetClientPIDIdxFromGUIDObject(int object, DWORD pid) const;
  HRESULT RemovePIDEntries(DWORD pid);
  void EvaluateGUIDObjectMembers(int object);
  void EvaluateServerConnectState();
  void EvaluateActiveHostCount();
  HRESULT SetConnectStateGUIDObject(int object, uint16_t state, DWORD pid, int& changed);
  HRESULT UseAsActiveHostGUIDObject(int object, int active, DWORD pid);

  WCHAR m_szHost[16];
  WCHAR m_szProtocol[129];
  uint16_t m_wPadding1;
  tagQvEGUIDObject m_objects[32];
  uint16_t m_wConnectState;
  uint16_t m_wGUIDObjects;
  uint16_t m_wRefs;
  uint16_t m_wActiveHost;
  LONG m_lODIObjID;
  uint8_t m_bMarkRemoved;
  uint8_t m_padding2[3];

  friend struct KetterlyCServerLayout;
};

struct KetterlyCServerLayout {
  static_assert(sizeof(KetterlyCServer) == 7220);
  static_assert(offsetof(KetterlyCServer, m_szProtocol) == 32);
  static_assert(offsetof(KetterlyCServer, m_objects) == 292);
  static_assert(offsetof(KetterlyCServer, m_wConnectState) == 7204);
  static_assert(offsetof(KetterlyCServer, m_wActiveHost) == 7210);
  static_assert(offsetof(KetterlyCServer, m_lODIObjID) == 7212);
  static_assert(offsetof(KetterlyCServer, m_bMarkRemoved) == 7216);
};
