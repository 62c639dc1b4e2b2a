// The web bridge's settings under HKLM "Software\Halvorn\ZYL\Nesbrin" and
// its subkey "ThreadPool" (REG_DWORD or decimal REG_SZ). Any thread.
#pragma once

#include "platform/base/types.h"

namespace nesbrin {

inline constexpr const WCHAR* kBridgeKey = u"Software\\Halvorn\\ZYL\\Nesbrin";
inline constexpr const WCHAR* kPoolKey = u"Software\\Halvorn\\ZYL\\Nesbrin\\ThreadPool";

// The Content-Length of every long-running response by default; a
// response never carries more bytes than its Content-Length.
inline constexpr DWORD kStreamLength = 262144000;
// The smallest Content-Length StreamLength may set.
inline constexpr DWORD kLeastStreamLength = 1024;

// QueueSize: capacity of each response's PDU queue (500 when missing or
// negative; 0 makes every queue unusable).
long ReadQueueSize();
// KeepConnection: answer successful POSTs with a kept connection (true
// when missing; any value but 0 is true).
bool ReadKeepConnection();
// MaxPostBytes: the largest POST body the bridge accepts (64 MiB when
// missing or below the 28-byte PDU header); larger bodies get 413.
DWORD ReadMaxPostBytes();
// StreamLength: the Content-Length of each long-running response
// (kStreamLength when missing; kLeastStreamLength to kStreamLength).
DWORD ReadStreamLength();
// ReconnectBytes: bytes on one response after which the bridge asks the
// client for a new receive request (-7); 209715200 when missing, at least
// 1024, at most `stream_length` less room for the -7 itself.
DWORD ReadReconnectBytes(DWORD stream_length);

// ResumedIdLifetime: seconds for which the earlier ids of a resumed session
// stay valid (60 when missing; 0 to 3600).
long ReadResumedIdLifetime();

struct PoolSettings {
  bool use_pool = true;   // UseThreadPool
  long num_threads = 8;   // NumThreads: 0 or missing 8, at most queue_size
  long queue_size = 500;  // QueueSize: 0 or missing 500
  static PoolSettings Read();
};

}  // namespace nesbrin
