/*
 * Decouples the caller of OnDataChanged from the receiver of the data. OnDataChanged copies the
 * arrays into a Notification, checks it against the bounds and appends it to m_queue; WorkerProc,
 * woken by m_queueEvent, or PoolDeliveryJob takes it out again and hands it to Deliver, which
 * frees it. A notification thus has one owner at a time: the call, the queue or the delivery. In
 * pool mode m_jobPending keeps a single job delivering, which preserves the order. StopNotify,
 * which the last Release also calls in own-thread mode, ends deliveries for good, and the
 * destructor frees what is still queued.
 */
#include "commlib/read_var_async_callback.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "platform/apartment/co_init.h"
#include "commlib/read_var_async_trace.h"
#include "commlib/var2_callbacks.h"
#include "common/auto_single_lock.h"
#include "common/com_entry.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/interlocked.h"
#include "platform/thread/thread.h"
#include "common/base/thread_pool.h"

namespace {

// Fixed parts of the byte estimate: this one counts once per notification, the next once per
// copied array. Changing either shifts how soon the water marks are reached.
constexpr LONGLONG kRecordBaseSize = 52;
constexpr LONGLONG kArrayBaseSize = 32;

// The type a delivered argument carries when its array is present: the
// array's own element type, so that the VARIANT never claims elements of
// another size than the array holds; the documented type when the array
// does not say.
VARTYPE DeliveredType(SAFEARRAY* array, VARTYPE documented) {
  // If the caller passed doubles where variants are documented, the result is VT_ARRAY | VT_R8,
  // and the receiver reads the elements at their true size.
  VARTYPE element = VT_EMPTY;
  if (SUCCEEDED(SafeArrayGetVartype(array, &element)) && element != VT_EMPTY)
    return VT_ARRAY | element;
  return documented;
}

// The array a VARIANT argument carries, or null.
SAFEARRAY* ArrayOf(const VARIANT& value) {
  if ((value.vt & VT_ARRAY) == 0) return nullptr;
  // With VT_BYREF the VARIANT holds the address of the array pointer, so it takes one more step,
  // and either pointer may be null.
  if ((value.vt & VT_BYREF) != 0) return value.pparray != nullptr ? *value.pparray : nullptr;
  return value.parray;
}

// The client's targets on their way to being released on a pool thread.
struct ReleaseBlock {
  // The references move into the block without a new AddRef; at most one of the two pointers is
  // set, and whoever runs PoolReleaseJob gives it back.
  IReadVarAsyncCallback2* sink;
  IDispatch* dispatch;
};

// Counts the elements of the first dimension only, and not what they point to, such as string
// text. Ten 8-byte dates give 8 * 10 + 32 = 112.
LONGLONG EstimatedSize(SAFEARRAY* array) {
  if (array == nullptr) return 0;
  LONGLONG count = array->cDims > 0 ? array->rgsabound[0].cElements : 0;
  return static_cast<LONGLONG>(array->cbElements) * count + kArrayBaseSize;
}

}  // namespace

CReadVarAsyncCallback::CReadVarAsyncCallback(IReadVarAsyncCallback2* sink, IDispatch* dispatch,
                                             zyl::CThreadPool* pool)
    : m_pool(pool) {
  // The sink wins when both targets are given, and the dispatch target is then not referenced at
  // all. The object's own count starts at 0, so the creator must call AddRef before anything can
  // release it.
  if (sink != nullptr) {
    m_sink = sink;
    m_sink->AddRef();
  } else if (dispatch != nullptr) {
    m_dispatch = dispatch;
    m_dispatch->AddRef();
    OLECHAR name[] = u"OnDataChanged";
    LPOLESTR names[] = {name};
    // Looked up once here and reused for each delivery; when the lookup fails, Deliver passes a
    // null id instead.
    m_haveDispid = SUCCEEDED(GetDispID(names, &m_dispid, m_dispatch));
  }
  ReadMaxNotifyListSize();
}

void CReadVarAsyncCallback::ReadMaxNotifyListSize() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Halvorn\\Ostlin\\IVar2", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return;
  }
  DWORD value = 0;
  DWORD size = sizeof(value);
  // The value's type is not asked for; the size test is what rejects data shorter than a DWORD,
  // and longer data fails the query. In both cases the default stays.
  if (RegQueryValueExA(key, "MaxNotifyListSize", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                       &size) == ERROR_SUCCESS &&
      size == sizeof(value)) {
    m_maxNotifyListSize = value;
  }
  RegCloseKey(key);
}

HRESULT CReadVarAsyncCallback::Start() {
  if (m_pool != nullptr) return S_OK;
  // The stop event resets itself, as one wait consumes it. The queue event is manual, so it stays
  // set while notifications remain and the worker need not be signalled once for each.
  m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_queueEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_stopEvent == nullptr || m_queueEvent == nullptr) return E_OUTOFMEMORY;
  m_ownThread = true;
  // Created suspended so that m_worker and m_workerId are stored before the worker runs; Release
  // compares m_workerId to learn whether it is on that thread.
  m_worker = CreateThread(nullptr, 0, &CReadVarAsyncCallback::WorkerProc, this, CREATE_SUSPENDED,
                          &m_workerId);
  if (m_worker == nullptr) {
    // Without this the last Release would try to stop and wait for a worker that does not exist.
    m_ownThread = false;
    return E_OUTOFMEMORY;
  }
  ResumeThread(m_worker);
  return S_OK;
}

void CReadVarAsyncCallback::LimitQueue(LONG low_water, LONG high_water,
                                       IQueueDropReport* report_sink) {
  zyl::CAutoSingleLock lock(&m_lock);
  m_limitFlags |= kByteLimit;
  m_lowWater = low_water;
  m_highWater = high_water;
  // The new sink is referenced before the old one is released, so passing the same sink again
  // cannot destroy it in between.
  if (report_sink != nullptr) report_sink->AddRef();
  if (m_reportSink != nullptr) m_reportSink->Release();
  m_reportSink = report_sink;
}

CReadVarAsyncCallback::~CReadVarAsyncCallback() {
  ReleaseBlock* targets = nullptr;
  if (m_pool != nullptr) {
    // In pool mode the targets are released by a job of their own, so the client's Release code
    // does not run on whichever thread dropped the last reference.
    targets = new (std::nothrow) ReleaseBlock{m_sink, m_dispatch};
    if (targets == nullptr) {
      // Without the block the targets go here rather than never.
      if (m_sink != nullptr) m_sink->Release();
      if (m_dispatch != nullptr) m_dispatch->Release();
    }
  } else {
    if (m_dispatch != nullptr) m_dispatch->Release();
    if (m_sink != nullptr) m_sink->Release();
  }
  // From here on the references belong to the block or are already given back; the members must
  // not release them a second time.
  m_sink = nullptr;
  m_dispatch = nullptr;
  {
    zyl::CAutoSingleLock lock(&m_lock);
    for (Notification* notification : m_queue) FreeNotification(notification);
    m_queue.clear();
  }
  if (m_queueEvent != nullptr) CloseHandle(m_queueEvent);
  if (m_stopEvent != nullptr) CloseHandle(m_stopEvent);
  if (m_worker != nullptr) CloseHandle(m_worker);
  if (m_reportSink != nullptr) m_reportSink->Release();
  // The peak is traced only when it passed a tenth of the high mark: with a mark of 1000, from 101
  // bytes on.
  if ((m_limitFlags & kByteLimit) != 0 && m_peak > m_highWater / 10) {
    venlow::TraceDebug("m_lQueueSizePeak = %d\n",
                       static_cast<int>(std::min<LONGLONG>(m_peak, 0x7FFFFFFF)));
  }
  if (targets != nullptr) {
    HRESULT hr = S_OK;
    zyl::ThreadJobHandle job = m_pool->CreateThreadJob(
        &CReadVarAsyncCallback::PoolReleaseJob, targets, zyl::kThreadJobRunNow, nullptr, &hr);
    if (job != nullptr) {
      m_pool->CloseJobHandle(job, &hr);
    } else {
      venlow::TraceDebug("Error at calling m_pTP->CreateThreadJob(), m_pTP=%x!\r\n",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pool)));
      // Released here rather than never.
      PoolReleaseJob(targets);
    }
  }
}

void CReadVarAsyncCallback::PoolReleaseJob(void* parameter) {
  // The job sets up COM for itself, which also lets the destructor call it directly when no job
  // can be created.
  CCoInit com(zyl::kCoInitMultithreaded);
  auto* block = static_cast<ReleaseBlock*>(parameter);
  if (block->sink != nullptr) block->sink->Release();
  if (block->dispatch != nullptr) block->dispatch->Release();
  delete block;
}

void CReadVarAsyncCallback::FreeNotification(Notification* notification) {
  if (notification == nullptr) return;
  for (SAFEARRAY* array : notification->arrays) {
    if (array != nullptr) SafeArrayDestroy(array);
  }
  delete notification;
}

HRESULT CReadVarAsyncCallback::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Both base interfaces contain an IUnknown; it is answered through the first one each time,
  // because COM identity needs the same pointer for every such query.
  if (riid == IID_IUnknown || riid == IID_IReadVarAsyncCallback2) {
    *object = static_cast<IReadVarAsyncCallback2*>(this);
  } else if (riid == IID_IQvDmRtAsyncNotifyHelper) {
    *object = static_cast<IQvDmRtAsyncNotifyHelper*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CReadVarAsyncCallback::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }

ULONG CReadVarAsyncCallback::Release() {
  LONG refs = InterlockedDecrement(&m_refs);
  if (refs != 0) return static_cast<ULONG>(refs);
  if (m_ownThread) {
    // The stop must come before the event: it resets m_queueEvent, which the worker's wait would
    // otherwise prefer to the stop event while notifications are queued.
    StopNotify(0);
    SetEvent(m_stopEvent);
    // This happens when the client drops the last reference from inside a delivery. Waiting here
    // would make the worker wait for itself, so the object lives on until its loop ends, although
    // 0 is returned. The flag needs no lock, as only the worker's thread touches it.
    if (GetCurrentThreadId() == m_workerId) {
      m_deleteOnWorkerExit = true;  // the worker deletes the object when its loop ends
      return 0;
    }
    // The worker ends after the delivery it may be running; the target is
    // the client's, and the object cannot go before the worker has.
    WaitForSingleObject(m_worker, INFINITE);
  }
  delete this;
  return 0;
}

// Late binding to this object is not offered; callers reach OnDataChanged and StopNotify through
// the interfaces themselves.
HRESULT CReadVarAsyncCallback::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
HRESULT CReadVarAsyncCallback::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT CReadVarAsyncCallback::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}
HRESULT CReadVarAsyncCallback::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                      UINT*) {
  return E_NOTIMPL;
}

HRESULT CReadVarAsyncCallback::StopNotify(LONG) {
  zyl::CAutoSingleLock lock(&m_lock);
  // Nothing sets the event again once m_stopped is true, so the worker takes no further
  // notification. Those still queued stay there until the destructor frees them.
  if (m_queueEvent != nullptr) ResetEvent(m_queueEvent);
  m_stopped = true;
  return S_OK;
}

HRESULT CReadVarAsyncCallback::OnDataChanged(VARIANT values, VARIANT timestamps, VARIANT handles,
                                             VARIANT qualities, VARIANT errors, VARIANT extra) {
  const VARIANT* args[6] = {&values, &timestamps, &handles, &qualities, &errors, &extra};
  // The first three arguments always carry arrays.
  for (int i = 0; i < 3; ++i) {
    // Checked before anything is allocated, so a refused call leaves nothing to free.
    if (ArrayOf(*args[i]) == nullptr) return E_INVALIDARG;
  }
  auto* notification = new (std::nothrow) Notification;
  if (notification == nullptr) return E_OUTOFMEMORY;
  LONGLONG size = kRecordBaseSize;
  for (int i = 0; i < 6; ++i) {
    // VT_ERROR marks an omitted optional argument. Its slot stays null, and Deliver turns a null
    // slot into a missing argument again.
    if (i >= 3 && args[i]->vt == VT_ERROR) continue;
    SAFEARRAY* source = ArrayOf(*args[i]);
    if (source == nullptr || FAILED(SafeArrayCopy(source, &notification->arrays[i]))) continue;
    size += EstimatedSize(notification->arrays[i]);
  }
  // The capped size is stored and the same number is later subtracted, so m_queuedBytes returns to
  // 0 when the queue is empty. Three arrays of ten elements of 16, 8 and 4 bytes count 52 + 192 +
  // 112 + 72 = 428.
  notification->size = static_cast<ULONG>(std::min<LONGLONG>(size, 0x7FFFFFFF));

  // Decisions are taken under the lock and only noted here; creating the job, tracing and calling
  // the report sink follow after it is released, since they run other code.
  bool report = false;
  bool trace_count_drop = false;
  bool start_job = false;
  LONGLONG report_queued = 0;
  LONG report_high = 0, report_low = 0;
  size_t queued_count = 0;
  {
    zyl::CAutoSingleLock lock(&m_lock);
    bool accepted = true;
    if ((m_limitFlags & kByteLimit) != 0) {
      // The test looks at what is already queued, without the new notification, so the last one
      // accepted may carry the total past the mark.
      if (m_queuedBytes > m_highWater) {
        m_limitFlags |= kDropping;
        accepted = false;
        if ((m_limitFlags & kDropReported) == 0) {
          m_limitFlags |= kDropReported;
          report = true;
        }
      } else if ((m_limitFlags & kDropping) != 0) {
        // With marks 100 and 1000, dropping starts above 1000 and goes on at 500. At exactly 100 a
        // notification is accepted but the period stays open, so climbing above 100 drops again
        // without a new report; below 100 the period ends.
        if (m_queuedBytes > m_lowWater) {
          accepted = false;
        } else if (m_queuedBytes < m_lowWater) {
          m_limitFlags &= ~(kDropping | kDropReported);
        }
      }
    }
    report_queued = m_queuedBytes;
    report_high = m_highWater;
    report_low = m_lowWater;
    if (m_stopped || !accepted) {
      FreeNotification(notification);
      notification = nullptr;
    } else if (m_queue.size() >= m_maxNotifyListSize) {
      // With the default bound the 10001st waiting notification is dropped. Only the first drop of
      // a period sets the report flags.
      FreeNotification(notification);
      notification = nullptr;
      if ((m_limitFlags & kCountDropping) == 0) {
        m_limitFlags |= kCountDropping;
        report = true;
        trace_count_drop = true;
        queued_count = m_queue.size();
      }
    } else {
      // One accepted notification ends the count-bound period, so the next overflow is reported
      // anew.
      m_limitFlags &= ~kCountDropping;
      m_queuedBytes += notification->size;
      if (m_queuedBytes > m_peak) m_peak = m_queuedBytes;
      m_queue.push_back(notification);
      if (m_pool == nullptr) {
        SetEvent(m_queueEvent);
      } else if (!m_jobPending) {
        // Set under the same lock as the push, so that calls arriving together start one job and
        // not several that could deliver out of order.
        m_jobPending = true;
        start_job = true;
      }
    }
  }

  if (start_job) {
    // Taken before the job is created, because the job may run and release it before
    // CreateThreadJob returns.
    AddRef();  // the job's reference
    HRESULT hr = S_OK;
    zyl::ThreadJobHandle job = m_pool->CreateThreadJob(&CReadVarAsyncCallback::PoolDeliveryJob,
                                                       this, zyl::kThreadJobRunNow, nullptr, &hr);
    if (job != nullptr) {
      m_pool->CloseJobHandle(job, &hr);
    } else {
      venlow::TraceDebug(
          "Error at calling m_pTP->CreateThreadJob(), (this=0x%p), m_pTP=0x%x, hr:0x%X\r\n", this,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pool)), static_cast<unsigned>(hr));
      {
        zyl::CAutoSingleLock lock(&m_lock);
        // Lets the next accepted notification try to start a job again.
        m_jobPending = false;
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
          // The queue is searched because other calls may have appended behind this notification
          // since the lock was released.
          if (*it == notification) {
            m_queue.erase(it);
            m_queuedBytes -= notification->size;
            FreeNotification(notification);
            break;
          }
        }
      }
      Release();
    }
  }
  if (trace_count_drop) {
    venlow::TraceDebug(
        "Update data lost, queue full: %u notifications queued (MaxNotifyListSize = %u)\r\n",
        static_cast<unsigned>(queued_count), static_cast<unsigned>(m_maxNotifyListSize));
  }
  if (report) SendDropReport(report_queued, report_high, report_low);
  return S_OK;
}

void CReadVarAsyncCallback::SendDropReport(LONGLONG queued, LONG high, LONG low) {
  IQueueDropReport* sink;
  {
    zyl::CAutoSingleLock lock(&m_lock);
    sink = m_reportSink;
    // The extra reference keeps the sink alive through the call even if LimitQueue replaces it
    // meanwhile, and lets the call run outside the lock.
    if (sink != nullptr) sink->AddRef();
  }
  if (sink == nullptr) return;
  char text[258];
  text[0] = '\t';
  _snprintf(
      text + 1, 256,
      " Update data lost, actual queue size = %d bytes, high water mark = %d, low water mark = %d",
      static_cast<int>(std::min<LONGLONG>(queued, 0x7FFFFFFF)), high, low);
  // _snprintf writes no terminator when the text fills its 256 characters, which occupy text[1] to
  // text[256].
  text[257] = 0;
  std::u16string wide;
  for (const char* p = text; *p != 0; ++p)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  BSTR report = SysAllocString(wide.c_str());
  sink->ReportDrop(report);
  SysFreeString(report);
  sink->Release();
}

void CReadVarAsyncCallback::Deliver(Notification* notification) {
  static constexpr VARTYPE kDocumented[6] = {VT_ARRAY | VT_VARIANT, VT_ARRAY | VT_DATE,
                                             VT_ARRAY | VT_I4,      VT_ARRAY | VT_I2,
                                             VT_ARRAY | VT_VARIANT, VT_ARRAY | VT_VARIANT};
  VARIANT args[6];
  for (int i = 0; i < 6; ++i) {
    VariantInit(&args[i]);
    SAFEARRAY* array = notification->arrays[i];
    if (array != nullptr) {
      args[i].vt = DeliveredType(array, kDocumented[i]);
      // The array is only lent to the VARIANT. The notification still owns it, so the arguments
      // are not cleared; FreeNotification destroys each array once.
      args[i].parray = array;
    } else {
      args[i].vt = VT_ERROR;
      args[i].scode = DISP_E_PARAMNOTFOUND;
    }
  }
  bool stopped;
  {
    zyl::CAutoSingleLock lock(&m_lock);
    stopped = m_stopped;
  }
  // The flag is read once: a StopNotify that comes after this does not hold back the delivery
  // already under way.
  if (!stopped) {
    // The qualities, stored fourth, are passed second here, ahead of the timestamps and handles;
    // keep the indexes in step with the order in OnDataChanged.
    IVar2_OnDataChanged(m_sink, m_dispatch, m_haveDispid ? &m_dispid : nullptr, args[0], args[3],
                        args[1], args[2], args[4], args[5]);
  }
  FreeNotification(notification);
}

DWORD CReadVarAsyncCallback::WorkerProc(LPVOID parameter) {
  auto* self = static_cast<CReadVarAsyncCallback*>(parameter);
  {
    CCoInit com(zyl::kCoInitMultithreaded);
    // When both events are set the wait reports the lower index, so queued notifications come
    // before the stop.
    HANDLE handles[2] = {self->m_queueEvent, self->m_stopEvent};
    for (;;) {
      // Ended by the stop event, which the last Release sets.
      DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (result != WAIT_OBJECT_0) {
        if (result != WAIT_OBJECT_0 + 1) {
          venlow::TraceDebug("CReadVarAsyncCallback worker: wait failed (%u), worker ends\r\n",
                             result);
        }
        break;
      }
      Notification* notification = nullptr;
      {
        zyl::CAutoSingleLock lock(&self->m_lock);
        if (!self->m_queue.empty()) {
          notification = self->m_queue.front();
          self->m_queue.pop_front();
          self->m_queuedBytes -= notification->size;
        }
        // The emptiness test and the reset share the lock with the push and SetEvent in
        // OnDataChanged; apart from it, a reset could wipe out the signal for a notification just
        // added.
        if (self->m_queue.empty()) ResetEvent(self->m_queueEvent);
      }
      if (notification != nullptr) self->Deliver(notification);
    }
  }
  // Read only after the loop, when no delivery on this thread can still be using the object.
  if (self->m_deleteOnWorkerExit) delete self;
  return 0;
}

void CReadVarAsyncCallback::PoolDeliveryJob(void* parameter) {
  auto* self = static_cast<CReadVarAsyncCallback*>(parameter);
  {
    CCoInit com(zyl::kCoInitMultithreaded);
    for (;;) {
      Notification* notification = nullptr;
      {
        zyl::CAutoSingleLock lock(&self->m_lock);
        if (self->m_stopped || self->m_queue.empty()) {
          // Cleared in the same locked step that finds nothing to do. Otherwise a notification
          // queued in between would count on this job and wait undelivered.
          self->m_jobPending = false;
        } else {
          notification = self->m_queue.front();
          self->m_queue.pop_front();
          self->m_queuedBytes -= notification->size;
        }
      }
      if (notification == nullptr) break;
      self->Deliver(notification);
    }
  }
  // May be the last reference and destroy the object, so self must not be used after it.
  self->Release();  // the job's reference
}

// The lock also keeps a 64-bit value from being read half-updated on a 32-bit platform. A
// notification being delivered no longer counts.
LONGLONG CReadVarAsyncCallback::QueuedBytes() const {
  zyl::CAutoSingleLock lock(&m_lock);
  return m_queuedBytes;
}

// The peak only rises, and it is tracked even when no byte bound is set.
LONGLONG CReadVarAsyncCallback::PeakBytes() const {
  zyl::CAutoSingleLock lock(&m_lock);
  return m_peak;
}

size_t CReadVarAsyncCallback::QueuedCount() const {
  zyl::CAutoSingleLock lock(&m_lock);
  return m_queue.size();
}

// True stays true, while false may be out of date as soon as the lock is released.
bool CReadVarAsyncCallback::IsStopped() const {
  zyl::CAutoSingleLock lock(&m_lock);
  return m_stopped;
}
