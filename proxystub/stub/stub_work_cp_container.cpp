/*
 * Runs the container's calls and passes the interface id from FindConnectionPoint, through
 * connection_iid_, to the works that GetWorkForConnection makes.
 */
#include "proxystub/stub/stub_work_cp_container.h"

#include "proxystub/core/function_data.h"
#include "proxystub/core/tlb_function.h"

namespace zyl::ferrox {

CStubWorkCPContainer::CStubWorkCPContainer(CGenericStub* stub)
    : CStubWorkBase(stub, IID{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}},
                    kWorkStubContainer) {}

HRESULT CStubWorkCPContainer::Do(CFunctionData* frame) {
  if (!frame) return E_POINTER;
  const HRESULT hr = CStubWorkBase::Do(frame);
  // Stored before Do returns, whatever the call's result, so that it is in place when a work is
  // made for the returned point.
  if (frame->IsExecutingSide() && frame->function()->name() == u"FindConnectionPoint") {
    if (const void* asked = frame->ValueSource(0)) {
      std::lock_guard<std::mutex> lock(lock_);
      connection_iid_ = *static_cast<const IID*>(asked);
    }
  }
  return hr;
}

CProxyStubWorkBase* CStubWorkCPContainer::GetWorkForConnection(const IID& iid, QvMuxUnknown** object) {
  CProxyStubWorkBase* work = GetWorkForInterface(iid, object, true);
  IID connection;
  {
    std::lock_guard<std::mutex> lock(lock_);
    connection = connection_iid_;
  }
  // A zero id means that no FindConnectionPoint has been recorded yet. Working on a copy lets
  // SetConnectionIID take its own lock while this one is free.
  if (work && connection != IID{}) work->SetConnectionIID(connection);
  return work;
}

}  // namespace zyl::ferrox
