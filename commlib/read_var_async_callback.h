// A callback object that a client hands to the tag-value runtime in place of
// its own IReadVarAsyncCallback2: each OnDataChanged is copied, queued and
// answered at once, and the queued notifications are delivered later, in the
// order they were accepted, to the client's sink (or, without a sink, late
// bound to "OnDataChanged" of its dispatch target) either on a worker thread
// of the object (own-thread mode) or as jobs of a thread pool (pool mode).
// A slow client therefore never holds up the runtime's notifying thread.
//
// The queue is bounded by a number of notifications ("MaxNotifyListSize"
// from the registry, else kDefaultMaxNotifyListSize) and, when LimitQueue
// was called, by queued bytes between a low and a high water mark.
// Notifications beyond a bound are dropped (OnDataChanged still answers
// S_OK) and reported once per dropping period to the report sink and, for
// the count bound, as a trace line.
//
// Ownership: COM reference counting; the exports hand out the first
// reference. The object holds one reference on the sink (or on the dispatch
// target when there is no sink) and on the report sink; the pool is not
// owned and must outlive the object. In own-thread mode the last Release
// stops the worker and waits for it (or, when it runs on the worker itself,
// leaves the deletion to the worker); in pool mode every delivery job holds
// one reference.
//
// Threads: OnDataChanged, StopNotify, AddRef and Release on any thread,
// concurrently. The queue, counters and flags are guarded by m_lock; the
// target is always called outside it, from a thread in the multithreaded
// apartment, without marshalling.
#pragma once

#include <deque>

#include "common/critical_section.h"
#include "platform/base/types.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "read_var_callback.h"

namespace zyl {
class CThreadPool;
}

// The shape of the drop report sink that a caller hands to the limited-queue
// exports: its first method after the IDispatch ones takes the report text.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
struct IQueueDropReport : public IDispatch {
  STDMETHOD(ReportDrop)(BSTR text) PURE;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

class CReadVarAsyncCallback : public IReadVarAsyncCallback2, public IQvDmRtAsyncNotifyHelper {
 public:
  // Queued notifications at most when the registry sets no other number.
  static constexpr ULONG kDefaultMaxNotifyListSize = 10000;

  // Limit flag bits.
  static constexpr LONG kByteLimit = 1;
  static constexpr LONG kDropping = 2;
  static constexpr LONG kDropReported = 8;
  static constexpr LONG kCountDropping = 16;  // a count-bound dropping period runs (reported once)

  // `pool` null: own-thread mode. Start() must succeed before use.
  CReadVarAsyncCallback(IReadVarAsyncCallback2* sink, IDispatch* dispatch, zyl::CThreadPool* pool);
  // Own-thread mode: makes the events and the worker. E_OUTOFMEMORY when
  // they cannot be made (the object is then deleted by its last Release).
  HRESULT Start();
  // Switches the byte bound on; takes one reference on `report_sink` (may be null).
  void LimitQueue(LONG low_water, LONG high_water, IQueueDropReport* report_sink);

  STDMETHOD(QueryInterface)(REFIID riid, void** object) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetTypeInfoCount)(UINT* count) override;
  STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) override;
  STDMETHOD(GetIDsOfNames)
  (REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* dispids) override;
  STDMETHOD(Invoke)
  (DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
   EXCEPINFO* exception, UINT* arg_error) override;
  STDMETHOD(OnDataChanged)
  (VARIANT values, VARIANT timestamps, VARIANT handles, VARIANT qualities, VARIANT errors,
   VARIANT extra) override;
  STDMETHOD(StopNotify)(LONG reserved) override;

  // State for diagnosis and tests, read under the lock.
  LONGLONG QueuedBytes() const;
  LONGLONG PeakBytes() const;
  size_t QueuedCount() const;
  bool IsStopped() const;
  ULONG MaxNotifyListSize() const { return m_maxNotifyListSize; }

 protected:
  virtual ~CReadVarAsyncCallback();

 private:
  struct Notification {
    SAFEARRAY* arrays[6] = {};
    ULONG size = 0;
  };

  static DWORD WorkerProc(LPVOID parameter);
  static void PoolDeliveryJob(void* parameter);
  static void PoolReleaseJob(void* parameter);
  static void FreeNotification(Notification* notification);
  void Deliver(Notification* notification);
  void SendDropReport(LONGLONG queued, LONG high, LONG low);
  void ReadMaxNotifyListSize();

  volatile LONG m_refs = 0;
  IReadVarAsyncCallback2* m_sink = nullptr;
  IDispatch* m_dispatch = nullptr;
  DISPID m_dispid = 0;
  bool m_haveDispid = false;
  std::deque<Notification*> m_queue;
  zyl::CCriticalSection m_lock;
  HANDLE m_queueEvent = nullptr;
  HANDLE m_stopEvent = nullptr;
  HANDLE m_worker = nullptr;
  DWORD m_workerId = 0;
  bool m_stopped = false;
  IQueueDropReport* m_reportSink = nullptr;
  LONG m_limitFlags = 0;
  LONGLONG m_queuedBytes = 0;
  LONGLONG m_peak = 0;
  LONG m_lowWater = 0;
  LONG m_highWater = 0;
  zyl::CThreadPool* m_pool = nullptr;
  bool m_ownThread = false;
  bool m_jobPending = false;
  ULONG m_maxNotifyListSize = kDefaultMaxNotifyListSize;
  bool m_deleteOnWorkerExit = false;
};
