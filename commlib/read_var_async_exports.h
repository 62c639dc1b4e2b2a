// The exported functions that make and delete asynchronous read callback
// objects (CReadVarAsyncCallback) and their thread pools
// (CThreadPoolReadVarAsyncCB). C linkage; any thread. A callback object comes
// back with one reference for the caller; a pool belongs to the caller until
// QvDeleteAsyncReadVarAsyncCBThreadPool and must outlive every callback
// object that uses it.
#pragma once

#include "commlib/read_var_async_callback.h"
#include "platform/base/types.h"
#include "read_var_callback.h"

namespace zyl {
class CThreadPool;
}

extern "C" {

HRESULT QvCreateAsyncReadVarAsyncCallback(IReadVarAsyncCallback2* sink, IDispatch* dispatch,
                                          IReadVarAsyncCallback2** callback);
HRESULT QvCreateAsyncReadVarAsyncCallbackTP(IReadVarAsyncCallback2* sink, IDispatch* dispatch,
                                            IReadVarAsyncCallback2** callback,
                                            zyl::CThreadPool* pool);
HRESULT QvCreateAsyncReadVarAsyncCBLimitedQueue(IReadVarAsyncCallback2* sink, IDispatch* dispatch,
                                                IReadVarAsyncCallback2** callback, LONG low_water,
                                                LONG high_water, IQueueDropReport* report_sink);
HRESULT QvCreateAsyncReadVarAsyncCallbackTPLimitedQueue(
    IReadVarAsyncCallback2* sink, IDispatch* dispatch, IReadVarAsyncCallback2** callback,
    zyl::CThreadPool* pool, LONG low_water, LONG high_water, IQueueDropReport* report_sink);
// The pool is named `name` + "_ReadVarAsyncCBThreadPool" (E_INVALIDARG when
// that exceeds 499 characters).
HRESULT QvCreateAsyncReadVarAsyncCBThreadPool(ULONG initial_threads, ULONG threads_per_growth,
                                              ULONG idle_ms, const char* name,
                                              zyl::CThreadPool** pool);
HRESULT QvCreateAsyncReadVarAsyncCBThreadPoolEx(ULONG initial_threads, ULONG threads_per_growth,
                                                ULONG idle_ms, const char* name,
                                                zyl::CThreadPool** pool, ULONG stack_size);
HRESULT QvDeleteAsyncReadVarAsyncCBThreadPool(zyl::CThreadPool* pool);
}
