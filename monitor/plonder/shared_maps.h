// The monitor's shared tables as the ping library reads them: the ping map,
// the adapter map and the application map (zyl::CShmStrHash blocks that the
// monitor service creates; a reader that comes first creates them empty).
//
// Every member of the product group may write these blocks, so nothing read
// from them is trusted: the table class bounds capacity, count and keys by
// this process's own view, and the functions here copy a record out under
// the table's mutex and terminate every text field of the copy before
// anyone reads it. A table whose mutex cannot be had (wedged, forged) is
// treated as not open.
//
// Owner: one process-wide SharedMaps (SharedMaps::Get), made at first use
// and kept until the library is unloaded. Threads: any; the named mutexes
// are the only locks.
#pragma once

#include <functional>

#include "common/ipc/shm_str_hash.h"
#include "monitor/vigrem/adapter_record.h"
#include "monitor/vigrem/monitor_telegram.h"

namespace plonder {

inline constexpr const WCHAR* kPingMapName = u"Global\\Ping Map (Central Ping Server)";
inline constexpr const WCHAR* kApplicationMapName = u"Global\\PingServer-ApplicationMap";
inline constexpr int kPingMapCapacity = 256;
inline constexpr int kApplicationMapCapacity = 512;

using PingMap = zyl::CShmStrHash<WCHAR, 64, vigrem::CPingHost>;
using AdapterMap = zyl::CShmStrHash<WCHAR, 64, vigrem::CAdapter>;
using ApplicationMap = zyl::CShmStrHash<WCHAR, 128, vigrem::CApplication>;

// Room for one adapter record copied bytewise (the record's own constructor
// belongs to the monitor).
class AdapterCopy {
 public:
  vigrem::CAdapter& get() { return *reinterpret_cast<vigrem::CAdapter*>(bytes_); }
  const vigrem::CAdapter& get() const { return *reinterpret_cast<const vigrem::CAdapter*>(bytes_); }
  void* bytes() { return bytes_; }

 private:
  alignas(vigrem::CAdapter) unsigned char bytes_[sizeof(vigrem::CAdapter)] = {};
};

class SharedMaps {
 public:
  static SharedMaps& Get();

  SharedMaps();
  SharedMaps(const SharedMaps&) = delete;
  SharedMaps& operator=(const SharedMaps&) = delete;

  // The host's last ping result; a hit counts one single ping (count and
  // tick). E_INVALIDARG on a miss or without the table. The result of a
  // host whose first ping still runs is waited for (vigrem::FirstPingMs at
  // most, outside the table's mutex); the placeholder is never taken for
  // a verdict before then.
  HRESULT LookupPing(const WCHAR* dotted);
  // A copy of the adapter stored under the upper-cased MAC text; E_FAIL on a
  // miss or without the table.
  HRESULT LookupAdapter(const WCHAR* mac, AdapterCopy* record);
  // The status of the application stored under `upper_name`;
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) on a miss or without the table.
  HRESULT LookupApplication(const WCHAR* upper_name, DWORD* status);
  // Calls `visit` with a copy of each adapter whose entry number is 0 .. n-1
  // (n = the table's count), the first of each number, in number order,
  // under the table's mutex.
  void VisitAdaptersByPosition(const std::function<void(const vigrem::CAdapter&)>& visit);

 private:
  PingMap ping_;
  AdapterMap adapters_;
  ApplicationMap applications_;
};

}  // namespace plonder
