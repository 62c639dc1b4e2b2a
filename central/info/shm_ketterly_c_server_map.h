// CShmKetterlyCServerMap: the server map of a client computer: which servers
// this computer's application processes use, per service and process, kept
// in the shared table "Global\ZYL_QVECSERVER_INFOMAP" (64 entries) that every
// process loading Ketterly works on. Each entry is mirrored by an invisible
// discovery object whose state is the entry's active-host count.
//
// One object per process, made at library load. The KetterlyC_ exports call
// it with the client lock held; each operation takes the table mutex (the
// orphan scan takes only the mutex). Discovery calls run on a thread of
// their own in its own apartment while the caller waits with both held. The orphan timer belongs to the thread that called
// CheckOrphanedPIDEntry and fires when that thread dispatches messages.
#pragma once

#include <mutex>

#include "central/info/instance_counter.h"
#include "central/info/ketterly_c_server.h"
#include "common/critical_section.h"
#include "common/ipc/shm_str_hash.h"

namespace zyl::ketterly {

class CShmKetterlyCServerMap : public CShmStrHash<char16_t, 16, KetterlyCServer> {
 public:
  static constexpr WCHAR kMappingName[] = u"Global\\ZYL_QVECSERVER_INFOMAP";
  static constexpr int kCapacity = 64;
  static constexpr UINT kOrphanDelayMs = 7000;
  static constexpr DWORD kOrphanMaxPostponeMs = 15000;

  CShmKetterlyCServerMap();
  ~CShmKetterlyCServerMap() override;

  HRESULT ServerAdd(const WCHAR* host, const GUID* guid, const WCHAR* protocol, DWORD pid);
  HRESULT ServerRemove(const WCHAR* host, const GUID* guid, DWORD pid);
  HRESULT SetServerConnectState(const WCHAR* host, const GUID* guid, uint16_t state, DWORD pid);
  HRESULT SetServerRState(const WCHAR* host, const GUID* guid, LONG rstate, BOOL active, DWORD pid);
  HRESULT GetServerInfoArray(const WCHAR* host, KetterlyCServer** out, uint16_t* count);
  HRESULT RefreshODIObject(const WCHAR* host);
  // Removes every reference of `pid` from every entry.
  HRESULT RemoveProcess(DWORD pid);
  HRESULT CheckOrphanedPIDEntry();
  // Removes every discovery object of this computer's entries (the last
  // process with the map).
  HRESULT CleanupODIObjects();
  void SetReferenceChangeFlag(LONG flag) { m_lRefChange = flag; }
  uint32_t InstanceCount() const { return m_counter.Value(); }

  // Timer procedure of the orphan scan.
  void OrphanScan();

 protected:
  void RepairRecord(KetterlyCServer& record) override { record.Rebuild(); }

 private:
  void ChangeSignal(bool structural);
  HRESULT UpdateKetterlyODIObject(KetterlyCServer& entry);
  // Steps of a removal after the release (discovery update, removal of an
  // empty entry); returns the export's result and whether it was structural.
  HRESULT FinishRelease(KetterlyCServer& entry, HRESULT released, uint16_t activeBefore,
                        bool* structural);
  bool IsOwnComputer(const WCHAR* host) const;

  InstanceCounter m_counter;
  LONG m_lRefChange = 0;
  std::u16string m_computer;
  CCriticalSection m_timerLock;
  UINT_PTR m_timerId = 0;
  DWORD m_dwDueTick = 0;
  DWORD m_dwLastScanTick = 0;
  bool m_bScanRan = false;
};

}  // namespace zyl::ketterly
