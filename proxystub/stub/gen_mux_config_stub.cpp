#include "proxystub/stub/gen_mux_config_stub.h"

#include "platform/com/com_interfaces.h"
#include "proxystub/stub/generic_stub.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/stub/stub_work_base.h"
#include "proxystub/stub/stub_work_connection_point.h"
#include "proxystub/stub/stub_work_cp_container.h"
#include "proxystub/core/tlb_interface.h"

namespace zyl::ferrox {
namespace {

// {B196B286-BAB4-101A-B69C-00AA00341D07}
constexpr IID kIIDConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B284-BAB4-101A-B69C-00AA00341D07}
constexpr IID kIIDConnectionPointContainer{
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

}  // namespace

CStubWorkBase* CGenMuxConfigStub::CreateWork(const IID& iid, CGenericStub* stub) {
  if (!stub) return nullptr;
  if (iid == kIIDConnectionPointContainer) return new CStubWorkCPContainer(stub);
  if (iid == kIIDConnectionPoint) return new CStubWorkConnectionPoint(stub);
  if (iid == IID_IGenericUnknown) return new CStubWorkBase(stub, iid);
  if (progid_.Classify(iid) || common_.Classify(iid) || iid == IID_IDispatch) return new CStubWorkBase(stub, iid);
  return nullptr;
}

QvMuxUnknown* CGenMuxConfigStub::CreateMuxUnknown(const IID& asked, CGenericStub* stub, CStubWorkBase** work_out) {
  if (work_out) *work_out = nullptr;
  if (!stub) return nullptr;
  const IID& iid = asked == IID_IUnknown ? IID_IGenericUnknown : asked;
  ComPtr<CTLBInterface> description = ComPtr<CTLBInterface>::Attach(GetInterface(iid));
  if (!description) return nullptr;
  CStubWorkBase* work = CreateWork(iid, stub);
  if (!work) return nullptr;
  QvMuxUnknown* object = QvMuxUnknown::Create(stub->AsInterface(), description.get(), work);
  if (object && work_out) {
    *work_out = work;
  } else {
    // Not answered: the work leaves the registry again.
    if (!object) work->Unregister();
    work->Release();
  }
  return object;
}

}  // namespace zyl::ferrox
