// The adapter record CAdapter: value of the adapter map
// "Global\PingServer-AdapterMap" (20 records keyed by the hardware-address
// text) and body of every adapter telegram of the monitor pipe. Fixed-size
// fields only, little-endian, texts UTF-16 and zero-terminated inside their
// field: the same 1396 bytes for every reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ipc/shm_str_hash.h"
#include "monitor/vigrem/monitor_telegram.h"

namespace vigrem {

inline constexpr const WCHAR* kAdapterMapName = u"Global\\PingServer-AdapterMap";

// Connect states (m_nConnectState). The monitor writes -1 (not yet
// calculated), 1, 2 and 6; the others belong to the readers.
enum AdapterConnectState : int32_t {
  kStateNotCalculated = -1,
  UnknownAdapter = 0,
  AdapterConnected = 1,
  AdapterDisconnected = 2,
  InitialStatus_Connected = 3,
  InitialStatus_Disconnected = 4,
  InitialStatus_Unknown = 5,
  Warning_Redundancy_Loss_On_Adapter = 6,
};

struct CAdapter {
  // Every field at its construction value; `mac` (at most 63 characters,
  // else empty) becomes m_wszMac.
  explicit CAdapter(uint32_t opcode = 0, const WCHAR* mac = nullptr);

  uint32_t m_dwOpcode;
  uint32_t m_dwFamily;
  uint32_t m_dwLength;
  uint32_t m_dwProcessId;
  int32_t m_nIfIndex;
  int32_t m_nPosition;
  WCHAR m_wszDescription[128];
  WCHAR m_wszMac[64];
  WCHAR m_wszIP[64];
  WCHAR m_wszMask[64];
  WCHAR m_wszPrevIP[64];
  WCHAR m_wszPrevMask[64];
  WCHAR m_wszGateway[64];
  WCHAR m_wszUuid[128];
  WCHAR m_wszType[32];
  uint8_t m_bDhcp;
  uint8_t m_bApipa;
  uint8_t m_bIP169;
  uint8_t m_bValidIP;
  uint8_t m_bServerBinding;
  uint8_t m_bWorkstationBinding;
  uint8_t m_reserved1[2];
  int32_t m_nPrevConnectState;
  int32_t m_nConnectState;
  int32_t m_nConnected;
  int32_t m_nDisconnected;
  uint8_t m_bMediaConnected;
  uint8_t m_reserved2[3];
};
static_assert(sizeof(CAdapter) == kAdapterSize, "adapter record layout");
static_assert(offsetof(CAdapter, m_nPosition) == 20, "adapter record layout");
static_assert(offsetof(CAdapter, m_wszMac) == 280, "adapter record layout");
static_assert(offsetof(CAdapter, m_wszUuid) == 1048, "adapter record layout");
static_assert(offsetof(CAdapter, m_wszType) == 1304, "adapter record layout");
static_assert(offsetof(CAdapter, m_bDhcp) == 1368, "adapter record layout");
static_assert(offsetof(CAdapter, m_nPrevConnectState) == 1376, "adapter record layout");
static_assert(offsetof(CAdapter, m_bMediaConnected) == 1392, "adapter record layout");

class CShmAdapterMap : public zyl::CShmStrHash<WCHAR, 64, CAdapter> {
 public:
  static constexpr int kCapacity = 20;
  CShmAdapterMap();
  // The first record (in map order) whose m_nPosition is `position`, or null.
  CAdapter* GetAdapterByIndex(int position) const;
};

// The central shared-memory server hands out the map at this size.
static_assert(CShmAdapterMap::BlockSize(CShmAdapterMap::kCapacity) == 8 + 21 * 1528, "adapter map layout");

// Copies `text` into a field of `chars` characters, cut and terminated.
void CopyField(WCHAR* field, size_t chars, const WCHAR* text);

}  // namespace vigrem
