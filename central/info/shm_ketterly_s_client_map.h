// CShmKetterlySClientMap: the client map of a server computer: which client
// computers use this computer's services, kept in the shared table
// "Global\ZYL_QVESCLIENT_INFOMAP" (64 entries), with the change pipe
// "Zyl_KetterlyS_X" (an outbound pipe server of this process, started by
// KetterlyS_Init) on which every structural change is announced.
//
// One object per process, made at library load. The KetterlyS_ exports call
// it with the server lock held (except where they say otherwise); each
// operation takes the table mutex and announces its change while holding it.
#pragma once

#include <string>

#include "central/info/instance_counter.h"
#include "central/info/ketterly_s_client.h"
#include "common/ipc/pipe_server.h"
#include "common/ipc/shm_str_hash.h"

namespace zyl::ketterly {

// The change message: kind 0, group 1234, length 16, the changing process's
// id (for information only: receivers never act on it).
struct KetterlyChangeMessage {
  uint32_t kind;
  uint32_t group;
  uint32_t length;
  uint32_t pid;
};
static_assert(sizeof(KetterlyChangeMessage) == 16);
inline constexpr uint32_t kClientInfoGroup = 1234;

class CShmKetterlySClientMap : public CShmStrHash<char16_t, 16, KetterlySClient>,
                               public CPipeServer {
 public:
  static constexpr WCHAR kMappingName[] = u"Global\\ZYL_QVESCLIENT_INFOMAP";
  static constexpr int kCapacity = 64;

  CShmKetterlySClientMap();
  ~CShmKetterlySClientMap() override;

  HRESULT ClientAdd(const WCHAR* name, const GUID* guid, const WCHAR* protocol);
  HRESULT ClientRemove(const WCHAR* name, const GUID* guid);
  HRESULT SetClientConnectState(const WCHAR* name, const GUID* guid, uint16_t state);
  HRESULT ClientUseAsActiveHost(const WCHAR* name, uint16_t count);
  HRESULT GetClientInfoArray(const WCHAR* name, KetterlySClient** out, uint16_t* count);
  HRESULT GetNumRTClients(DWORD* count);
  // The XML list of all clients; *xml is set in every case.
  HRESULT GetClientInfo(std::u16string* xml);
  void SetReferenceChangeFlag(LONG flag) { m_lRefChange = flag; }
  const std::u16string& computer() const { return m_computer; }

  // The active-host count that client `name` publishes for this computer.
  HRESULT QueryActiveHostCount(const WCHAR* name, uint16_t* count);

 protected:
  void RepairRecord(KetterlySClient& record) override { record.Rebuild(); }

 private:
  void ChangeNotice(bool structural);
  void RemoveEntry(KetterlySClient& entry);

  InstanceCounter m_counter;
  LONG m_lRefChange = 0;
  std::u16string m_computer;
};

}  // namespace zyl::ketterly
