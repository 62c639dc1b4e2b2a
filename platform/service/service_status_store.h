// The instance-wide record of service status: one small file per service in
// <runtime dir>/services, written by the service process (SetServiceStatus)
// and by StartService, read by every process of the instance that queries
// or controls the service.
//
// A record names the process it belongs to (pid and the kernel's start time
// of that pid, so a reused pid is never mistaken for the service). A record
// whose process is gone (ended, killed with SIGKILL, a zombie) is reported
// as stopped: the record can never claim a dead process runs.
//
// Records are replaced whole (write to a temporary file, then rename), so a
// reader sees either the old or the new record. Reads check size and magic:
// a damaged file reads as "no record". Any thread may call these functions;
// they keep no state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service/service_types.h"

namespace zyl::platform {

struct ServiceStatusRecord {
  SERVICE_STATUS status{};
  pid_t pid = 0;                 // process of the service, 0 when none
  std::uint64_t start_time = 0;  // kernel start time of `pid` (clock ticks)
};

// True for a name service control accepts: 1..256 characters, no '/', '\',
// control characters or NUL.
bool IsValidServiceName(std::u16string_view name);

// <runtime dir>/services, made on demand (mode 0770). Empty with the last
// error set when it cannot be made.
std::string ServiceStateDir();

// File name stem of a service (names compare without case, so the stem is
// the upper-cased name; long names end in a hash). Empty for invalid names.
std::string ServiceFileStem(std::u16string_view name);

// The kernel's start time of `pid`; false when there is no such process or
// it is a zombie.
bool ProcessStartTime(pid_t pid, std::uint64_t* start_time);
// True while `pid` runs and is the process that started at `start_time`.
bool IsSameProcessAlive(pid_t pid, std::uint64_t start_time);

// Reads the stored record; false when there is none or it is damaged.
bool ReadServiceStatus(std::u16string_view name, ServiceStatusRecord* record);
// The record as queries report it: a record whose process is gone reads as
// SERVICE_STOPPED with ERROR_PROCESS_ABORTED (unless it had reported
// stopped itself) and no pid; no record reads as stopped with
// ERROR_SERVICE_NEVER_STARTED. `service_type` fills the type of a service
// that has no record.
ServiceStatusRecord EffectiveServiceStatus(std::u16string_view name, DWORD service_type);
// True when the effective state is not SERVICE_STOPPED.
bool IsServiceActive(const ServiceStatusRecord& record);

// Replaces the record; false with the last error set on failure.
bool WriteServiceStatus(std::u16string_view name, const ServiceStatusRecord& record);
void RemoveServiceStatus(std::u16string_view name);

// Exclusive per-service lock (flock on a lock file) that serialises starts
// of one service across processes. Released by the destructor or when the
// process dies.
class ServiceStartLock {
 public:
  explicit ServiceStartLock(std::u16string_view name);
  ~ServiceStartLock();
  ServiceStartLock(const ServiceStartLock&) = delete;
  ServiceStartLock& operator=(const ServiceStartLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace zyl::platform
