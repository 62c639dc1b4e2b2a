#include "transport/http/bridge/bridge_settings.h"

#include "transport/http/pdu/http_pdu.h"
#include "transport/http/pdu/registry_number.h"

namespace nesbrin {

long ReadQueueSize() {
  const long v = HttpSettings::ReadNumber(kBridgeKey, u"QueueSize", 500);
  return v < 0 ? 500 : v;
}

bool ReadKeepConnection() { return HttpSettings::ReadNumber(kBridgeKey, u"KeepConnection", 1) != 0; }

DWORD ReadMaxPostBytes() {
  const long v = HttpSettings::ReadNumber(kBridgeKey, u"MaxPostBytes", 64L * 1024 * 1024);
  return v < static_cast<long>(HttpPdu::kHeaderSize) ? 64u * 1024 * 1024 : static_cast<DWORD>(v);
}

DWORD ReadStreamLength() {
  const long v = HttpSettings::ReadNumber(kBridgeKey, u"StreamLength", static_cast<long>(kStreamLength));
  if (v < static_cast<long>(kLeastStreamLength)) return kLeastStreamLength;
  return v > static_cast<long>(kStreamLength) ? kStreamLength : static_cast<DWORD>(v);
}

DWORD ReadReconnectBytes(DWORD stream_length) {
  long v = HttpSettings::ReadNumber(kBridgeKey, u"ReconnectBytes", 209715200);
  const long most = static_cast<long>(stream_length) - 2 * static_cast<long>(HttpPdu::kHeaderSize);
  if (v < 1024) v = 1024;
  return static_cast<DWORD>(v > most ? most : v);
}

long ReadResumedIdLifetime() {
  const long v = HttpSettings::ReadNumber(kBridgeKey, u"ResumedIdLifetime", 60);
  return v < 0 ? 60 : v > 3600 ? 3600 : v;
}

PoolSettings PoolSettings::Read() {
  PoolSettings s;
  s.use_pool = HttpSettings::ReadNumber(kPoolKey, u"UseThreadPool", 1) != 0;
  s.queue_size = HttpSettings::ReadNumber(kPoolKey, u"QueueSize", 500);
  if (s.queue_size <= 0) s.queue_size = 500;
  s.num_threads = HttpSettings::ReadNumber(kPoolKey, u"NumThreads", 8);
  if (s.num_threads <= 0) s.num_threads = 8;
  if (s.num_threads > s.queue_size) s.num_threads = s.queue_size;
  return s;
}

}  // namespace nesbrin
