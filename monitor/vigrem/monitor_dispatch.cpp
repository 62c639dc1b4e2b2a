/*
 * Turns one pipe message into one call on a CMonitorRequests and one reply. The opcode in the
 * first four bytes selects a required length, and that length both bounds what is copied and picks
 * the branch: application, host or adapter. Application operations get a copy of the record, while
 * host and adapter operations edit the local telegram buffer, which adapter status and position
 * requests send back whole. Refusals reply with a bare error code before any operation runs.
 * Tracing describes the same buffer before and after the call.
 */
#include "monitor/vigrem/monitor_dispatch.h"

#include <cstring>
#include <string>

#include "monitor/vigrem/monitor_trace.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"

namespace vigrem {
namespace {

// Byte positions of CPingHost's texts, read from the raw telegram: the address takes 64 two-byte
// characters from 48, so the name begins at 48 + 128 = 176 and ends at 688, where m_dwIcmpTimeout
// starts.
constexpr DWORD kHostIpTextOffset = 48;
constexpr DWORD kHostIpTextChars = 64;
constexpr DWORD kHostNameOffset = 176;
constexpr DWORD kHostNameChars = 256;
constexpr DWORD kAdapterPositionOffset = 20;

struct CodeName {
  uint32_t code;
  const WCHAR* name;
};

// Searched from the top, so the first entry with a code wins. Codes without an entry yield an
// empty text, which DescribeRequest tests for when it prints a status.
constexpr CodeName kCodeNames[] = {
    {0, u"UnknownAdapter"},
    {1, u"AdapterConnected"},
    {2, u"AdapterDisconnected"},
    {3, u"InitialStatus_Connected"},
    {4, u"InitialStatus_Disconnected"},
    {5, u"InitialStatus_Unknown"},
    {6, u"Warning_Redundancy_Loss_On_Adapter"},
    {APP_NOTIF_REGISTER, u"APP_NOTIF_REGISTER"},
    {APP_NOTIF_UNREGISTER, u"APP_NOTIF_UNREGISTER"},
    {APP_NOTIF_TIMEOUT, u"APP_NOTIF_TIMEOUT"},
    {APP_NOTIF_UNEXPECTED, u"APP_NOTIF_UNEXPECTED"},
    {APP_NOTIF_STATE_CHANGE, u"APP_NOTIF_STATE_CHANGE"},
    {OPCODE_REGISTER_APP, u"OPCODE_REGISTER_APP"},
    {OPCODE_UNREGISTER_APP, u"OPCODE_UNREGISTER_APP"},
    {OPCODE_SET_APP_STATUS, u"OPCODE_SET_APP_STATUS"},
    {OPCODE_GET_APP_STATUS, u"OPCODE_GET_APP_STATUS"},
    {OPCODE_REPLY_APP_STATUS, u"OPCODE_REPLY_APP_STATUS"},
    {OPCODE_PING_HOST, u"OPCODE_PING_HOST"},
    {OPCODE_START_HOST_LB, u"OPCODE_START_HOST_LB"},
    {OPCODE_STOP_HOST_LB, u"OPCODE_STOP_HOST_LB"},
    {OPCODE_GET_ADAPTER_STATUS, u"OPCODE_GET_ADAPTER_STATUS"},
    {OPCODE_REPLY_ADAPTER_STATUS, u"OPCODE_REPLY_ADAPTER_STATUS"},
    {OPCODE_GET_ADAPTER_COUNT, u"OPCODE_GET_ADAPTER_COUNT"},
    {OPCODE_GET_NTH_ADAPTER, u"OPCODE_GET_NTH_ADAPTER"},
    {OPCODE_GET_ADAPTER_BY_IFC, u"OPCODE_GET_ADAPTER_BY_IFC"},
    {NOTIF_ADAPTER_STATUS, u"NOTIF_ADAPTER_STATUS"},
    {NOTIF_IP_CHANGE, u"NOTIF_IP_CHANGE"},
};

// The record a request opcode needs, 0 for opcodes the monitor does not
// serve.
DWORD RequiredLength(uint32_t opcode) {
  // The dispatcher also branches on these lengths, so the application, host and adapter sizes must
  // stay distinct: 312, 700 and 1396. A new opcode with one of these lengths lands in that
  // family's branch.
  switch (opcode) {
    case OPCODE_REGISTER_APP:
    case OPCODE_UNREGISTER_APP:
    case OPCODE_SET_APP_STATUS:
    case OPCODE_GET_APP_STATUS:
      return sizeof(CApplication);
    case OPCODE_PING_HOST:
    case OPCODE_START_HOST_LB:
    case OPCODE_STOP_HOST_LB:
      return kPingHostSize;
    case OPCODE_GET_ADAPTER_STATUS:
    case OPCODE_GET_NTH_ADAPTER:
      return kAdapterSize;
    case OPCODE_GET_ADAPTER_COUNT:
    case OPCODE_UPDATE_ADAPTER_LIST:
      // These requests carry no record. Five is the shortest message that passes the dispatcher's
      // earlier test, which refuses four bytes or fewer.
      return 5;
    default:
      return 0;
  }
}

// A text field of a received record, cut at its size.
std::u16string Field(const uint8_t* record, DWORD offset, DWORD chars) {
  std::u16string text;
  // Stops at the first zero or after `chars` characters, so a text that fills its field without a
  // terminator is never read past its end. The copy through memcpy avoids any alignment demand on
  // the byte buffer.
  for (DWORD i = 0; i < chars; ++i) {
    WCHAR c;
    std::memcpy(&c, record + offset + i * sizeof(WCHAR), sizeof(c));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The trace text of a checked request of `length` bytes.
std::u16string DescribeRequest(const WCHAR* prefix, const uint8_t* telegram, DWORD length) {
  // Read anew from the telegram, because an operation working in place may have changed the opcode
  // by the time the second trace line is built. The length tests below then keep the field reads
  // inside the bytes the caller vouches for.
  uint32_t opcode;
  std::memcpy(&opcode, telegram, sizeof(opcode));
  const WCHAR* name = MonitorCodeName(opcode);
  if (RequiredLength(opcode) == sizeof(CApplication) && length >= sizeof(CApplication)) {
    std::u16string app = Field(telegram, offsetof(CApplication, m_wszName), 128);
    if (opcode == OPCODE_SET_APP_STATUS) {
      uint32_t status;
      std::memcpy(&status, telegram + offsetof(CApplication, m_dwStatus), sizeof(status));
      const WCHAR* status_name = MonitorCodeName(status);
      // A status without a name is printed as a signed number: APP_STATE_TIMEOUTED, 0x87000001,
      // has no entry and appears as -2030043135.
      std::u16string status_text = status_name[0] != 0 ? std::u16string(status_name)
                                                       : zyl::platform::FormatW(u"%d", static_cast<int>(status));
      return zyl::platform::FormatW(u"%ls %ls(%ls) Status(%ls)", prefix, name, app.c_str(), status_text.c_str());
    }
    return zyl::platform::FormatW(u"%ls %ls(%ls)", prefix, name, app.c_str());
  }
  if (RequiredLength(opcode) == kPingHostSize && length >= kPingHostSize) {
    std::u16string host = Field(telegram, kHostNameOffset, kHostNameChars);
    std::u16string ip = Field(telegram, kHostIpTextOffset, kHostIpTextChars);
    return zyl::platform::FormatW(u"%ls %ls(%ls) IP(%ls)", prefix, name, host.c_str(), ip.c_str());
  }
  if (opcode == OPCODE_GET_NTH_ADAPTER && length >= kAdapterSize) {
    int32_t position;
    std::memcpy(&position, telegram + kAdapterPositionOffset, sizeof(position));
    return zyl::platform::FormatW(u"%ls %ls Index(%d)", prefix, name, position);
  }
  return zyl::platform::FormatW(u"%ls %ls", prefix, name);
}

void PutResult(uint8_t* reply, HRESULT hr) { std::memcpy(reply, &hr, sizeof(hr)); }

}  // namespace

const WCHAR* MonitorCodeName(uint32_t code) {
  for (const CodeName& entry : kCodeNames)
    if (entry.code == code) return entry.name;
  return u"";
}

DWORD DispatchMonitorTelegram(CMonitorRequests& requests, const void* data, DWORD size,
                              const PipePeer& peer, uint8_t* reply, HRESULT* result) {
  // A message must be longer than the opcode itself; the opcode is not read until this test has
  // passed. Like the two refusals below, it sets both *result and the reply, so caller and client
  // see the same code.
  if (data == nullptr || size <= 4) {
    Trace(kTypeInfo, kLevelPipe, u"CZylMonitor::onReceiveData() pvData(0x%x) cbBytes(%d)",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(size));
    *result = E_INVALIDARG;
    PutResult(reply, *result);
    return 4;
  }
  uint32_t opcode;
  std::memcpy(&opcode, data, sizeof(opcode));
  const DWORD required = RequiredLength(opcode);
  if (required == 0) {
    Trace(kTypeInfo, kLevelPipe, u"CZylMonitor::onReceiveData() unknown opcode(%d)",
          static_cast<int>(opcode));
    *result = E_NOTIMPL;
    PutResult(reply, *result);
    return 4;
  }
  // Longer messages are accepted and shorter ones refused: a ping request of 699 bytes fails here,
  // one of 700 passes.
  if (size < required) {
    Trace(kTypeWarning, kLevelPipe,
          u"CZylMonitor::onReceiveData() opcode(%d) needs %u bytes, got cbBytes(%d) from pid(%u)",
          static_cast<int>(opcode), static_cast<unsigned>(required), static_cast<int>(size),
          static_cast<unsigned>(peer.pid));
    *result = E_INVALIDARG;
    PutResult(reply, *result);
    return 4;
  }
  // The record as the operations see it: the received bytes up to its
  // layout's length, and nothing beyond.
  uint8_t telegram[kMaxReplySize] = {};
  // `required` is at most 1396, the size of the buffer, so the copy fits whatever `size` the
  // client sent. Of a 2000-byte ping request only the first 700 bytes are taken.
  std::memcpy(telegram, data, required);
  // Decided once, so that the request line and the reply line are either both written or both left
  // out, even if the trace masks change during the operation.
  const bool traced = Diagnosis() != nullptr && Diagnosis()->IsTraceEnabled(kTypeInfo, kLevelService);
  if (traced)
    TraceText(kTypeInfo, kLevelService,
              DescribeRequest(u"CZylMonitor::Receive Telegram() --> :", telegram, required).c_str());

  HRESULT hr = S_OK;
  DWORD reply_length = 4;
  if (required == sizeof(CApplication)) {
    CApplication record;
    std::memcpy(&record, telegram, sizeof(record));
    // The operations take the name as a plain pointer, so a name that fills all 128 characters
    // loses its last one to the terminator.
    record.m_wszName[127] = 0;
    record.m_dwFamily = kFamilyApplication;
    record.m_dwLength = sizeof(CApplication);
    record.m_dwProcessId = peer.pid;
    switch (opcode) {
      case OPCODE_REGISTER_APP:
        hr = requests.registerApp(record, peer);
        break;
      case OPCODE_UNREGISTER_APP:
        hr = requests.unregisterApp(record.m_wszName, peer);
        break;
      case OPCODE_SET_APP_STATUS:
        hr = requests.setAppStatus(record.m_wszName, record.m_dwStatus, peer);
        break;
      // Only OPCODE_GET_APP_STATUS is left here, since the length already limits this branch to
      // the four application opcodes.
      default:
        hr = requests.getAppStatus(record.m_wszName);
        break;
    }
  } else if (required == kPingHostSize) {
    MonitorTelegramHeader header;
    std::memcpy(&header, telegram, sizeof(header));
    header.m_dwFamily = kFamilyHost;
    header.m_dwLength = kPingHostSize;
    header.m_dwProcessId = peer.pid;
    // Written back into the telegram because host operations receive that buffer itself; the
    // opcode keeps the value the client sent.
    std::memcpy(telegram, &header, sizeof(header));
    if (opcode == OPCODE_STOP_HOST_LB)
      hr = requests.stopLifeBeat(telegram, peer);
    else
      hr = requests.startLifeBeat(telegram, opcode == OPCODE_START_HOST_LB, peer);
  } else {
    switch (opcode) {
      case OPCODE_GET_ADAPTER_STATUS:
        hr = requests.getMacStatus(telegram);
        reply_length = kAdapterSize;
        break;
      case OPCODE_GET_NTH_ADAPTER:
        hr = requests.getNthAdapter(telegram);
        reply_length = kAdapterSize;
        break;
      case OPCODE_GET_ADAPTER_COUNT:
        // The count travels as the result, so the client reads it from the bare 4-byte reply.
        hr = requests.getAdapterCount();
        Trace(kTypeWarning, kLevelPipe, u"CZylMonitor::onReceiveData() nCount(%d)", static_cast<int>(hr));
        break;
      default:
        hr = requests.updateShmAdapterList();
        break;
    }
  }
  *result = hr;
  // An adapter reply has no separate field for the result: `hr` reaches only the caller through
  // *result, and the client gets the record as the operation left it.
  if (reply_length == kAdapterSize)
    std::memcpy(reply, telegram, kAdapterSize);
  else
    PutResult(reply, hr);
  if (traced)
    TraceText(kTypeInfo, kLevelService,
              DescribeRequest(u"CZylMonitor::Receive Telegram() <-- :", telegram, required).c_str());
  return reply_length;
}

}  // namespace vigrem
