// The central shared-memory channel "ZYL-Central-Shm-Server": a request/reply
// channel over one named block, through which a process asks the monitor
// service to create a global file mapping on its behalf (request 1), to close
// the monitor's handle to it once the process has opened it (request 2), or
// to turn a UNC path into the local path of a share (request 3).
//
// Named objects of a channel with base name N: the block "Global\N", the
// mutex "Global\N-Mutex" (serialises clients), the auto-reset events
// "Global\N-DataEvent" (a request is written) and "Global\N-ReadyEvent" (the
// server waits for one), and one acknowledge event per request created by
// the client, "Global\ShmCurACKEvent-0x%p-%lu" (client object address,
// client process id), which the server sets once the reply is written.
//
// Block: ShmCommHeader (552 bytes), the request area, the reply area; the
// same bytes for every process. The central channel carries
// CentralShmRequest records of 560 bytes both ways.
//
// ShmCentralClient lives on the stack of one call; every wait it makes is
// bounded, so a server that died or hangs costs a caller seconds, never a
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

namespace zyl {

inline constexpr const WCHAR* kCentralShmServerName = u"ZYL-Central-Shm-Server";
inline constexpr DWORD kCentralShmMaxRequest = 560;
inline constexpr DWORD kCentralShmMaxReply = 560;
// Characters of every name of the channel, terminator included.
inline constexpr size_t kShmNameChars = 261;

struct ShmCommHeader {
  uint32_t max_request;
  uint32_t max_reply;
  WCHAR ack_event_name[kShmNameChars];
  uint16_t reserved;
  uint32_t request_length;
  uint32_t reply_length;
  int32_t result;
  uint32_t client_process_id;
  uint32_t client_thread_id;
};
static_assert(sizeof(ShmCommHeader) == 552, "block header layout");
static_assert(offsetof(ShmCommHeader, request_length) == 532, "block header layout");
static_assert(offsetof(ShmCommHeader, client_process_id) == 544, "block header layout");

enum CentralShmOperation : uint32_t {
  kCentralShmCreateMapping = 1,
  kCentralShmCloseHandle = 2,
  kCentralShmUncToLocal = 3,
};

struct CentralShmRequest {
  uint32_t operation;
  uint32_t protect;
  uint32_t maximum_size_high;
  uint32_t maximum_size_low;
  WCHAR text[260];
  uint64_t reserved1;
  uint64_t handle;
  uint32_t error;
  uint32_t reserved2;
};
static_assert(sizeof(CentralShmRequest) == 560, "request record layout");
static_assert(offsetof(CentralShmRequest, handle) == 544, "request record layout");
static_assert(offsetof(CentralShmRequest, error) == 552, "request record layout");

// Formats the channel's object names of base name N into `out`
// (kShmNameChars); false when the base name is null, shorter than 2 or
// longer than 248 characters.
enum class ShmObject { kBlock, kMutex, kDataEvent, kReadyEvent };
bool FormatShmObjectName(const WCHAR* base_name, ShmObject which, WCHAR* out);

class ShmCentralClient {
 public:
  // Longest wait for the channel's mutex and for the server to be ready.
  static constexpr DWORD kServerWaitMs = 5000;
  // Longest wait for the acknowledgement of one request.
  static constexpr DWORD kAcknowledgeWaitMs = 500;

  ShmCentralClient() = default;
  ~ShmCentralClient();
  ShmCentralClient(const ShmCentralClient&) = delete;
  ShmCentralClient& operator=(const ShmCentralClient&) = delete;

  // One request and its reply. `reply_length` holds the reply buffer's size
  // on entry and the reply's length on return; the reply is copied only
  // when it fits. 0x80070015 when the server's objects are missing,
  // 0x8007007A for a request longer than the channel's maximum, 0x800705B4
  // when the server did not answer in time, else the server's result.
  static HRESULT SendAndReceive(const WCHAR* base_name, const void* request, DWORD length,
                                void* reply, DWORD* reply_length);
  // The same without a reply.
  static HRESULT Send(const WCHAR* base_name, const void* request, DWORD length);

  HRESULT Open(const WCHAR* base_name);
  HRESULT Request(const void* request, DWORD length, void* reply, DWORD* reply_length);
  void Close();

 private:
  HANDLE m_hMapping = nullptr;
  HANDLE m_hDataEvent = nullptr;
  HANDLE m_hReadyEvent = nullptr;
  HANDLE m_hMutex = nullptr;
  ShmCommHeader* m_pView = nullptr;
  bool m_bReady = false;
};

}  // namespace zyl
