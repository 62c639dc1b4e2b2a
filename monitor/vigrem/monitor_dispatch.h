// The monitor pipe protocol: one request message of one client in, one reply
// out. DispatchMonitorTelegram checks the message against its opcode's layout
// before anything reads it, stamps the sender from the pipe's peer
// credentials (never from the telegram), and calls the record operations of
// a CMonitorRequests.
//
// Replies: the bare 4-byte result, or the whole 1396-byte adapter telegram
// for "OPCODE_GET_ADAPTER_STATUS" and "OPCODE_GET_NTH_ADAPTER". A message of
// 4 bytes or fewer, or shorter than its opcode's record, is answered with
// 0x80070057; an opcode the monitor does not serve with 0x80004001.
//
// Threads: any; the dispatch keeps no state (the operations lock what they
// touch).
#pragma once

#include <sys/types.h>

#include "monitor/vigrem/monitor_telegram.h"

namespace vigrem {

// Who sent a request, as the pipe's peer credentials tell it.
struct PipePeer {
  DWORD pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  bool privileged() const { return uid == 0; }
};

// The record operations behind the pipe. Application operations get the
// checked record (terminated name, fixed length and family, the peer's
// process id as sender).
class CMonitorRequests {
 public:
  virtual ~CMonitorRequests() = default;
  virtual HRESULT registerApp(const CApplication& record, const PipePeer& peer) = 0;
  virtual HRESULT unregisterApp(const WCHAR* name, const PipePeer& peer) = 0;
  virtual HRESULT setAppStatus(const WCHAR* name, DWORD status, const PipePeer& peer) = 0;
  virtual HRESULT getAppStatus(const WCHAR* name) = 0;
  // Host and adapter operations work on the record in place.
  virtual HRESULT startLifeBeat(uint8_t* host, bool life_beat, const PipePeer& peer) = 0;
  virtual HRESULT stopLifeBeat(uint8_t* host, const PipePeer& peer) = 0;
  virtual HRESULT getMacStatus(uint8_t* adapter) = 0;
  virtual HRESULT getAdapterCount() = 0;
  virtual HRESULT getNthAdapter(uint8_t* adapter) = 0;
  virtual HRESULT updateShmAdapterList() = 0;
};

// Largest reply.
inline constexpr DWORD kMaxReplySize = kAdapterSize;

// Handles one message; writes the reply to `reply` (kMaxReplySize bytes) and
// returns its length; *result is the operation's result.
DWORD DispatchMonitorTelegram(CMonitorRequests& requests, const void* data, DWORD size,
                              const PipePeer& peer, uint8_t* reply, HRESULT* result);

}  // namespace vigrem
