// CRPCBaseClass: what the two RPC wrappers (CRPCClientDLL towards one
// server, CRPCServerDLL for many clients) share: the protocol mask and its
// protocol-sequence names, the receive callback, the library file name and
// interface UUID, the diagnosis object and the send-retry settings read from
// HKLM "SOFTWARE\HALVORN\OSTLIN\RPC\RETRYPARAMS".
//
// Messages travel as RPCDataRecord (kind, length, data); a record without
// data is a connection event whose kind is the event code (RPC_CS_*). On the
// wire each message carries the 20-byte descriptor of BuildDescriptor.
//
// Threads: the receive callback runs on the RPC library's threads, one
// delivery at a time per wrapper; it must not block. The owner sets the
// callback and the diagnosis object before the first Connect.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/types.h"

class CDiagnosisBase;
struct CallerHeader;

// One message or connection event.
struct RPCDataRecord {
  DWORD kind = 0;
  DWORD length = 0;
  const BYTE* data = nullptr;
};

// Connection events (the kind of a record without data).
enum : DWORD {
  RPC_CS_CONNECT = 1,
  RPC_CS_DISCONNECT = 2,
  RPC_CS_S_CLIENT_RUNDOWN = 3,
  RPC_CS_C_SERVER_RUNDOWN = 4,
};

// The receive callback: (connection or client identifier, record, user
// pointer) → TRUE when the message was accepted. The record and its data are
// valid only during the call.
using RPCReceiveCallback = BOOL (*)(DWORD id, const RPCDataRecord* record, void* user);

constexpr const WCHAR* kRPCDefaultUuid = u"2C004D2D-91DD-4A05-AE95-6AE69202445B";
constexpr const WCHAR* kRPCDefaultUuidOld = u"47838A81-41EA-11D0-B59B-0020AFBE27D7";
constexpr DWORD kRPCDefaultSendRetry = 10;
constexpr DWORD kRPCDefaultSendRetryWait = 100;

// The protocol-sequence name of bit `bit` of a protocol mask, null beyond bit 9.
const WCHAR* RPCProtocolName(unsigned bit);
// The names of the set bits of `mask`, lowest first, at most `count` of them
// written to `out`; answers the number written.
DWORD RPCProtocolTexts(DWORD mask, const WCHAR** out, DWORD count);
// The descriptor that goes beside a message: kind at bytes 4-7, the flag
// byte at 12 (1 when flag > 0), zeros elsewhere.
void BuildDescriptor(DWORD kind, int flag, CallerHeader* out);
// The kind in a received descriptor (bytes 4-7); 0 without one.
DWORD DescriptorKind(const CallerHeader* descriptor);

class CRPCBaseClass {
 public:
  CRPCBaseClass(DWORD protocol_mask, const WCHAR* remote_name, DWORD old_library,
                const WCHAR* interface_uuid);
  virtual ~CRPCBaseClass() = default;
  CRPCBaseClass(const CRPCBaseClass&) = delete;
  CRPCBaseClass& operator=(const CRPCBaseClass&) = delete;

  virtual BOOL Connect() = 0;
  virtual BOOL Disconnect() = 0;
  virtual BOOL SetUserBinding() = 0;
  virtual BOOL SetTraceMode(DWORD mode) = 0;
  virtual BOOL SendData(const RPCDataRecord* record, DWORD id, int flag) = 0;
  virtual BOOL IsServer() = 0;
  virtual BOOL OnServerShutdown() { return FALSE; }
  virtual BOOL Reserved() { return FALSE; }
  virtual BOOL GetClientText(DWORD /*client*/, WCHAR* /*buffer*/, DWORD /*size*/) { return FALSE; }
  // Reads "SendRetry" and "SendRetryWait"; a value that cannot be read keeps
  // its default.
  virtual void ReadRetryParams();

  BOOL SetCallback(RPCReceiveCallback callback, void* user);
  void SetDiagnosis(CDiagnosisBase* diagnosis) { diagnosis_ = diagnosis; }
  // A type 4, level 64 line of at most 1023 characters, when enabled.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  DWORD send_retry() const { return send_retry_; }
  DWORD send_retry_wait() const { return send_retry_wait_; }
  const std::u16string& remote_name() const { return remote_name_; }
  const std::u16string& interface_uuid() const { return uuid_; }
  DWORD protocol_mask() const { return protocol_mask_; }

 protected:
  // Calls the receive callback (TRUE when none is set).
  BOOL Deliver(DWORD id, const RPCDataRecord& record);
  std::string RemoteNameUtf8() const;

  std::u16string remote_name_;
  DWORD protocol_mask_;
  RPCReceiveCallback callback_ = nullptr;
  void* callback_user_ = nullptr;
  DWORD old_library_;
  std::u16string library_name_;
  std::u16string uuid_;
  CDiagnosisBase* diagnosis_ = nullptr;
  DWORD send_retry_ = kRPCDefaultSendRetry;
  DWORD send_retry_wait_ = kRPCDefaultSendRetryWait;
};

// "REDUN_" and this computer's name ("REDUN_???" when it cannot be read).
std::u16string RPCApplicationName();
