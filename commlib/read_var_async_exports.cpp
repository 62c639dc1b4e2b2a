#include "commlib/read_var_async_exports.h"

#include <cstring>
#include <new>
#include <string>

#include "commlib/thread_pool_read_var_async_cb.h"
#include "platform/base/errors.h"
#include "platform/kernel/wait.h"

namespace {

constexpr size_t kMaxPoolName = 499;

HRESULT Make(IReadVarAsyncCallback2* sink, IDispatch* dispatch, IReadVarAsyncCallback2** callback,
             zyl::CThreadPool* pool, bool limited, LONG low_water, LONG high_water,
             IQueueDropReport* report_sink) {
  auto* object = new (std::nothrow) CReadVarAsyncCallback(sink, dispatch, pool);
  if (object == nullptr) return E_OUTOFMEMORY;
  object->AddRef();
  HRESULT hr = object->Start();
  if (FAILED(hr)) {
    object->Release();
    return hr;
  }
  if (limited) object->LimitQueue(low_water, high_water, report_sink);
  hr = object->QueryInterface(IID_IReadVarAsyncCallback2, reinterpret_cast<void**>(callback));
  object->Release();
  return hr;
}

bool MarksValid(LONG low_water, LONG high_water) {
  return low_water >= 0 && high_water >= low_water;
}

HRESULT MakePool(ULONG initial_threads, ULONG threads_per_growth, ULONG idle_ms, const char* name,
                 zyl::CThreadPool** pool, ULONG stack_size) {
  if (pool == nullptr || name == nullptr) return E_INVALIDARG;
  static constexpr char kSuffix[] = "_ReadVarAsyncCBThreadPool";
  if (std::strlen(name) + sizeof(kSuffix) - 1 > kMaxPoolName) return E_INVALIDARG;
  std::string full = std::string(name) + kSuffix;
  auto* made = new (std::nothrow) CThreadPoolReadVarAsyncCB(
      full.c_str(), stack_size, initial_threads, threads_per_growth, idle_ms);
  if (made == nullptr) return E_OUTOFMEMORY;
  if (FAILED(made->startResult())) {
    HRESULT hr = made->startResult();
    delete made;
    return hr;
  }
  *pool = made;
  return S_OK;
}

}  // namespace

extern "C" HRESULT QvCreateAsyncReadVarAsyncCallback(IReadVarAsyncCallback2* sink,
                                                     IDispatch* dispatch,
                                                     IReadVarAsyncCallback2** callback) {
  if (callback == nullptr) return E_POINTER;
  *callback = nullptr;
  return Make(sink, dispatch, callback, nullptr, false, 0, 0, nullptr);
}

extern "C" HRESULT QvCreateAsyncReadVarAsyncCallbackTP(IReadVarAsyncCallback2* sink,
                                                       IDispatch* dispatch,
                                                       IReadVarAsyncCallback2** callback,
                                                       zyl::CThreadPool* pool) {
  if (callback == nullptr) return E_POINTER;
  *callback = nullptr;
  if (pool == nullptr) return E_INVALIDARG;
  return Make(sink, dispatch, callback, pool, false, 0, 0, nullptr);
}

extern "C" HRESULT QvCreateAsyncReadVarAsyncCBLimitedQueue(IReadVarAsyncCallback2* sink,
                                                           IDispatch* dispatch,
                                                           IReadVarAsyncCallback2** callback,
                                                           LONG low_water, LONG high_water,
                                                           IQueueDropReport* report_sink) {
  if (callback == nullptr) return E_POINTER;
  *callback = nullptr;
  if (!MarksValid(low_water, high_water)) return E_INVALIDARG;
  return Make(sink, dispatch, callback, nullptr, true, low_water, high_water, report_sink);
}

extern "C" HRESULT QvCreateAsyncReadVarAsyncCallbackTPLimitedQueue(
    IReadVarAsyncCallback2* sink, IDispatch* dispatch, IReadVarAsyncCallback2** callback,
    zyl::CThreadPool* pool, LONG low_water, LONG high_water, IQueueDropReport* report_sink) {
  if (callback == nullptr) return E_POINTER;
  *callback = nullptr;
  if (pool == nullptr || !MarksValid(low_water, high_water)) return E_INVALIDARG;
  return Make(sink, dispatch, callback, pool, true, low_water, high_water, report_sink);
}

extern "C" HRESULT QvCreateAsyncReadVarAsyncCBThreadPool(ULONG initial_threads,
                                                         ULONG threads_per_growth, ULONG idle_ms,
                                                         const char* name,
                                                         zyl::CThreadPool** pool) {
  return MakePool(initial_threads, threads_per_growth, idle_ms, name, pool, 0);
}

extern "C" HRESULT QvCreateAsyncReadVarAsyncCBThreadPoolEx(ULONG initial_threads,
                                                           ULONG threads_per_growth, ULONG idle_ms,
                                                           const char* name,
                                                           zyl::CThreadPool** pool,
                                                           ULONG stack_size) {
  return MakePool(initial_threads, threads_per_growth, idle_ms, name, pool, stack_size);
}

extern "C" HRESULT QvDeleteAsyncReadVarAsyncCBThreadPool(zyl::CThreadPool* pool) {
  if (pool == nullptr) return E_INVALIDARG;
  // The callback objects are gone by contract; their last jobs (deliveries
  // and the release of their targets) end by themselves.
  pool->WaitForThreadListEmpty(INFINITE);
  delete pool;
  return S_OK;
}
