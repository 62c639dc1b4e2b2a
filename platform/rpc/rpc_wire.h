// Frames on an RPC connection: the 24-byte header and the body, written
// whole under the connection's send lock and read by the connection's one
// reader thread. Every header read is checked (magic, version, type, body
// length); a frame that fails a check ends the connection.
//
// Owner: an association (client or server side) owns its Connection.
// Threads: Send from any thread; Receive from the reader thread only;
// Shutdown from any thread (wakes the reader).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>

#include "platform/rpc/rpc.h"

namespace zyl::rpc {

enum class FrameType : BYTE {
  kRequest = 1,
  kResponse = 2,
  kFault = 3,
  kCallback = 4,
  kCallbackResponse = 5,
  kCallbackFault = 6,
  kCancel = 7,
};

struct Frame {
  FrameType type = FrameType::kRequest;
  ULONG call = 0;
  ULONG number = 0;
  ULONG status = 0;
  RpcBuffer body;
};

inline constexpr ULONG kFrameMagic = 0x4350525Au;
inline constexpr BYTE kFrameVersion = 1;
inline constexpr size_t kFrameHeaderSize = 24;
// A frame body is read in steps of at most this many bytes.
inline constexpr size_t kFrameBodyStep = 256u << 10;
// Interface UUID, major and minor version, object UUID.
inline constexpr size_t kRequestPrefixSize = 36;

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One frame; the body is `first` followed by `second`. False when the
  // connection is closed or the write failed.
  bool Send(FrameType type, ULONG call, ULONG number, ULONG status, const BYTE* first = nullptr,
            size_t first_length = 0, const BYTE* second = nullptr, size_t second_length = 0);
  // The next frame; false at the end of the connection or on a frame that
  // breaks the rules. The body's memory grows with the bytes received, not
  // with the length the header declares.
  bool Receive(Frame* frame);
  // Ends both directions; a blocked Receive returns false.
  void Shutdown();
  int fd() const { return fd_; }

 private:
  bool ReadExact(BYTE* data, size_t length);
  int fd_;
  std::mutex send_lock_;
  std::atomic<bool> shut_{false};
};

// Opens a TCP connection to an IPv4 address (network order) and port within
// `timeout_ms`; -1 with RPC_S_SERVER_UNAVAILABLE when it cannot be made.
int ConnectTcp(ULONG address, USHORT port, int timeout_ms);

// Resolves a network address of a string binding: empty or "localhost" is
// 127.0.0.1, a dotted IPv4 address as it stands, else a host name.
bool ResolveNetworkAddress(const std::u16string& text, ULONG* address);

// The endpoint map of the machine instance.
void EndpointMapWrite(const GUID& iface, const GUID& object, USHORT port);
void EndpointMapRemove(const GUID& iface, const GUID& object);
bool EndpointMapRead(const GUID& iface, const GUID& object, USHORT* port);

}  // namespace zyl::rpc
