// The telegrams of the monitor pipe "Zyl_Monitor_X" and the application
// record: every telegram and every record of the monitor's maps begins with
// MonitorTelegramHeader (little-endian; the same bytes for 32-bit and 64-bit
// processes). A plain reply is a bare 4-byte result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/types.h"

namespace vigrem {

// The event the monitor service holds while it runs.
inline constexpr const WCHAR* kRunningEventName =
    u"Global\\VIGREM.EXE-VIGREM.CPP-CZylMonitor::runService()";

inline constexpr const WCHAR* kMonitorPipeName = u"Zyl_Monitor_X";

struct MonitorTelegramHeader {
  uint32_t m_dwOpcode;
  uint32_t m_dwFamily;
  uint32_t m_dwLength;
  uint32_t m_dwProcessId;
};
static_assert(sizeof(MonitorTelegramHeader) == 16, "telegram header layout");

enum MonitorFamily : uint32_t {
  kFamilyApplication = 78579,
  kFamilyHost = 89579,
  kFamilyAdapter = 100579,
};

enum MonitorOpcode : uint32_t {
  APP_NOTIF_REGISTER = 1001,
  APP_NOTIF_UNREGISTER = 1002,
  APP_NOTIF_TIMEOUT = 1003,
  APP_NOTIF_UNEXPECTED = 1004,
  APP_NOTIF_STATE_CHANGE = 1005,
  OPCODE_REGISTER_APP = 78580,
  OPCODE_UNREGISTER_APP = 78581,
  OPCODE_SET_APP_STATUS = 78582,
  OPCODE_GET_APP_STATUS = 78583,
  OPCODE_REPLY_APP_STATUS = 78584,
  OPCODE_PING_HOST = 89580,
  OPCODE_START_HOST_LB = 89581,
  OPCODE_STOP_HOST_LB = 89582,
  OPCODE_GET_ADAPTER_STATUS = 100580,
  OPCODE_REPLY_ADAPTER_STATUS = 100581,
  OPCODE_GET_ADAPTER_COUNT = 100582,
  OPCODE_GET_NTH_ADAPTER = 100583,
  OPCODE_GET_ADAPTER_BY_IFC = 100584,
  OPCODE_UPDATE_ADAPTER_LIST = 100587,
  NOTIF_ADAPTER_STATUS = 100588,
  NOTIF_IP_CHANGE = 100589,
};

// The monitor's own application statuses.
enum : uint32_t {
  APP_STATE_UNDEFINED = 0x87000000u,
  APP_STATE_TIMEOUTED = 0x87000001u,
  APP_STATE_UNEXPECTED = 0x87000002u,
};

// Application record: telegram of the application opcodes and value of the
// application map.
struct CApplication {
  uint32_t m_dwOpcode;
  uint32_t m_dwFamily;
  uint32_t m_dwLength;
  uint32_t m_dwProcessId;
  uint32_t m_dwNotification;
  uint32_t m_dwStatus;
  uint32_t m_dwPrevStatus;
  uint32_t m_dwLastReport;
  uint32_t m_dwTimeout;
  uint32_t m_dwActive;
  uint32_t m_dwAppProcessId;
  uint32_t m_dwReserved;
  uint64_t m_qwProcess;
  WCHAR m_wszName[128];
};
static_assert(sizeof(CApplication) == 312, "application record layout");
static_assert(offsetof(CApplication, m_dwAppProcessId) == 40, "application record layout");
static_assert(offsetof(CApplication, m_wszName) == 56, "application record layout");

// Ping record: telegram of the ping opcodes and value of the ping map.
struct CPingHost {
  uint32_t m_dwOpcode;
  uint32_t m_dwFamily;
  uint32_t m_dwLength;
  uint32_t m_dwProcessId;
  uint32_t m_dwAddress;  // first octet in the lowest byte
  int32_t m_nLifeBeatCount;
  uint32_t m_dwSinglePingTick;
  uint32_t m_dwResultTick;
  int32_t m_hrResult;
  int32_t m_hrPrevResult;
  int32_t m_nResultCount;
  uint32_t m_dwSinglePing;
  WCHAR m_wszIP[64];
  WCHAR m_wszHost[256];
  uint32_t m_dwIcmpTimeout;
  uint32_t m_dwCycle;
  uint32_t m_dwKeepTime;
};
static_assert(sizeof(CPingHost) == 700, "ping record layout");
static_assert(offsetof(CPingHost, m_wszIP) == 48, "ping record layout");
static_assert(offsetof(CPingHost, m_wszHost) == 176, "ping record layout");
static_assert(offsetof(CPingHost, m_dwIcmpTimeout) == 688, "ping record layout");

// How the monitor pings a host: tries per ping, the pause between them and
// the bounds of the ICMP time-out of all tries together.
inline constexpr DWORD kPingTries = 3;
inline constexpr DWORD kPingTryPauseMs = 100;
inline constexpr DWORD kMinIcmpTimeoutMs = 30;
inline constexpr DWORD kMaxIcmpTimeoutMs = 30000;

// An entry of the ping map is stored before its first ping runs: until that
// ping's result is stored (m_nResultCount 0) its m_hrResult is a placeholder,
// no verdict on the host. This is the longest that first ping takes, by the
// entry's time-out as the monitor bounds it: a reader that needs the result
// waits for it this long at most.
inline DWORD FirstPingMs(const CPingHost& record) {
  DWORD timeout = record.m_dwIcmpTimeout;
  if (timeout < kMinIcmpTimeoutMs) timeout = kMinIcmpTimeoutMs;
  if (timeout > kMaxIcmpTimeoutMs) timeout = kMaxIcmpTimeoutMs;
  return timeout + kPingTries * kPingTryPauseMs;
}

// Sizes of the host and adapter records.
inline constexpr DWORD kPingHostSize = sizeof(CPingHost);
inline constexpr DWORD kAdapterSize = 1396;

// Whether `message`, read on the connection that sent `request`, is the
// monitor's reply to it. The monitor writes its notifications to every
// connection, also to one that waits for a reply, so they may come first.
// Replies are a bare 4-byte result, or for the adapter requests the whole
// adapter record: with OPCODE_REPLY_ADAPTER_STATUS for
// OPCODE_GET_ADAPTER_STATUS; for OPCODE_GET_NTH_ADAPTER the stored record,
// whose opcode may be that of NOTIF_ADAPTER_STATUS (such a notification
// cannot be told from the reply), so only an IP-change one is passed over.
inline bool IsMonitorReply(const void* request, DWORD requestLength, const void* message,
                           DWORD length) {
  if (length == 4) return true;
  uint32_t asked = 0, opcode = 0;
  if (requestLength < sizeof(asked) || length != kAdapterSize) return false;
  std::memcpy(&asked, request, sizeof(asked));
  std::memcpy(&opcode, message, sizeof(opcode));
  if (asked == OPCODE_GET_ADAPTER_STATUS) return opcode == OPCODE_REPLY_ADAPTER_STATUS;
  return asked == OPCODE_GET_NTH_ADAPTER && opcode != NOTIF_IP_CHANGE;
}

// The name of a code in traces ("" for codes without one).
const WCHAR* MonitorCodeName(uint32_t code);

}  // namespace vigrem
