/*
 * Runs the calls on a connection point and gives sinks passed to it a work for the connection's
 * interface. The container's work sets that interface through SetConnectionIID, and
 * GetWorkForConnection reads it when an Advise brings a sink. Do wraps the base class's Do and
 * goes by the method name to keep cookie_ current.
 */
#include "proxystub/stub/stub_work_connection_point.h"

#include <cstring>

#include "platform/base/guid.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/ferrox_diagnosis.h"
#include "proxystub/core/function_data.h"
#include "proxystub/core/tlb_function.h"

namespace zyl::ferrox {

CStubWorkConnectionPoint::CStubWorkConnectionPoint(CGenericStub* stub)
    : CStubWorkBase(stub, IID{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}},
                    kWorkConnectionPoint) {
  // Not -1, so the negative-client checks pass even before the first SetRequestContext; Do still
  // requires this client to be alive.
  client_ = 0;
  FerroxTrace(kTraceInfo, 8, u"Enter CStubWorkConnectionPoint %s 0x%X", platform::FormatGuid(iid()).c_str(),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

CStubWorkConnectionPoint::~CStubWorkConnectionPoint() {
  FerroxTrace(kTraceInfo, 8, u"Leave CStubWorkConnectionPoint %s 0x%X", platform::FormatGuid(iid()).c_str(),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

IID CStubWorkConnectionPoint::connection_iid() {
  std::lock_guard<std::mutex> lock(lock_);
  return connection_iid_;
}

void CStubWorkConnectionPoint::SetConnectionIID(const IID& iid) {
  std::lock_guard<std::mutex> lock(lock_);
  connection_iid_ = iid;
}

void CStubWorkConnectionPoint::SetRequestContext(const void* header, size_t length, uint32_t client) {
  CStubWorkBase::SetRequestContext(header, length, client);
  // Locked after the base call has returned, since that call takes the same non-recursive mutex.
  // The copied header may name the container's work, so this work's own id replaces the object id.
  std::lock_guard<std::mutex> lock(header_lock_);
  const GUID own = id();
  std::memcpy(header_ + kOffObjectId, &own, sizeof own);
}

HRESULT CStubWorkConnectionPoint::Do(CFunctionData* frame) {
  if (!frame) return E_POINTER;
  const std::u16string& name = frame->function()->name();
  if (name == u"Unadvise") cookie_ = 0;
  const HRESULT hr = CStubWorkBase::Do(frame);
  // The cookie is an out argument, so it can be read only after the call. Index 1 is the second
  // argument, after the sink at index 0.
  if (name == u"Advise" && SUCCEEDED(hr) && frame->IsExecutingSide()) {
    if (const void* cookie = frame->ValueSource(1)) {
      cookie_ = *static_cast<const uint32_t*>(cookie);
      FerroxTrace(kTraceInfo, 8, u"CStubWorkConnectionPoint Cookie = %d", static_cast<int>(cookie_.load()));
    }
  }
  return hr;
}

CProxyStubWorkBase* CStubWorkConnectionPoint::GetWorkForConnection(const IID& asked, QvMuxUnknown** object) {
  const IID connection = connection_iid();
  // With IID_IStubSink as the connection, a sink asked for as IID_IUnknown gets a work for
  // IID_IStubSink. With none set, IID_IUnknown goes on and GetWorkForInterface turns it into
  // IID_IGenericUnknown.
  const IID& iid = asked == IID_IUnknown && connection != IID{} ? connection : asked;
  return GetWorkForInterface(iid, object, true);
}

}  // namespace zyl::ferrox
