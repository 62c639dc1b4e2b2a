// CSystemAlarms: the program's system alarms (failover causes, state
// changes, reboots, overload) as IAlarmData::Create calls of the runtime's
// alarm server, queued and sent in order by one alarm thread.
//
// Requests come from any thread (CreateAlarm, CreateAlarmEx) and are posted
// to the alarm thread; it sends the queue from its head and stops at the
// first failure, leaving that request at the head for the next wake-up (a
// new request, or the retry interval, 5 s). A failure that a restarting or
// missing alarm server gives (0x80044700, 0x80044000, RPC_E_RETRY,
// RPC_E_DISCONNECTED, or no alarm server at all) is retried for as long as
// it lasts; any other failure is the server refusing that alarm, and after
// kMaxTries refusals the request is dropped with a trace, so that one
// alarm the server never takes does not hold back every later one. The
// queue holds at most kMaxQueued requests; beyond that the oldest is
// dropped with a trace.
//
// The alarm server is the runtime's, registered in the running-object table
// as "!QvAlgRTServer", else the alarm multiplexer of DistribConfig; a server
// whose process is gone is forgotten and looked up again. (The source can be
// replaced for tests.)
//
// Threads: Start and Stop from one thread; the requests from any; the alarm
// server is called only on the alarm thread (multithreaded apartment).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "ostlin.h"
#include "platform/base/types.h"
#include "redundancy/control/module_sink.h"

namespace zyl::redundancy {

inline constexpr DWORD kAlarmStateCome = 0x20;
inline constexpr DWORD kAlarmStateGo = 0x21;
inline constexpr UINT WM_CREATE_ALARM = 0x8033;
inline constexpr UINT WM_CREATE_ALARM_EX = 0x8034;

class IAlarmHost : public IModuleSink {
 public:
  virtual std::u16string ComputerName() = 0;

 protected:
  ~IAlarmHost() = default;
};

// Where alarms go. Both calls are made on the alarm thread only.
class IAlarmServerSource {
 public:
  virtual ~IAlarmServerSource() = default;
  // The server to call (one reference for the caller), or the failure of
  // the look-up.
  virtual HRESULT Get(IAlarmData** server) = 0;
  // The server given last is gone: look it up again next time.
  virtual void Forget() = 0;
};

// The runtime's alarm server in the running-object table, else the alarm
// multiplexer.
std::unique_ptr<IAlarmServerSource> MakeRuntimeAlarmSource(IModuleSink* sink);

class CSystemAlarms {
 public:
  static constexpr int kMaxTries = 3;
  static constexpr size_t kMaxQueued = 1000;

  using SourceFactory = std::function<std::unique_ptr<IAlarmServerSource>()>;

  // `source` is made on the alarm thread (null: the runtime's).
  CSystemAlarms(IAlarmHost* host, SourceFactory source = nullptr, DWORD retry_ms = 5000);
  ~CSystemAlarms();
  CSystemAlarms(const CSystemAlarms&) = delete;
  CSystemAlarms& operator=(const CSystemAlarms&) = delete;

  bool Start();
  // Ends the alarm thread; requests still queued are dropped.
  void Stop();

  // 0 when queued; E_FAIL when the alarm thread does not run. `text2`
  // loses a trailing run of 9 decimal digits when it is longer than 9
  // characters (an application name with a number appended).
  HRESULT CreateAlarm(DWORD state, DWORD number, const std::u16string& text1, const std::u16string& text2);
  // The same with a third text, without the digit rule.
  HRESULT CreateAlarmEx(DWORD state, DWORD number, const std::u16string& text1, const std::u16string& text2,
                        const std::u16string& text3);

  // Requests waiting in the queue (after the alarm thread took them in).
  size_t Queued() const { return queued_.load(); }

  // The text 2 rule of CreateAlarm.
  static std::u16string WithoutNumberSuffix(const std::u16string& text);

 private:
  struct Request;
  class Worker;
  HRESULT Post(UINT message, std::unique_ptr<Request> request);

  IAlarmHost* const host_;
  SourceFactory source_factory_;
  const DWORD retry_ms_;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  HANDLE ready_ = nullptr;
  std::atomic<size_t> queued_{0};
};

}  // namespace zyl::redundancy
