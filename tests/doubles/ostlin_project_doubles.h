// What every test double of the product runtime's project interfaces
// (ostlin.idl) shares: each slot answers E_NOTIMPL, so that a double
// overrides only the slots its tests use and the unused ones keep their
// places. A double derives from zyl::com::ObjectRoot and one or more of
// these bases. Never shipped.
#pragma once

#include "ostlin.h"
#include "platform/base/errors.h"
#include "platform/comkit/dual_interface.h"

namespace zyl::test {

inline constexpr zyl::com::TypeLibrary kOstlinDoubleLibrary{&LIBID_OSTLINLib, 1, 0, u"ostlin.tlb"};

#define ZYL_OSTLIN_NOTIMPL(call) \
  STDMETHODIMP call override { return E_NOTIMPL; }

class ProjectStorageDouble
    : public zyl::com::DualInterface<IQvProjectStorage, kOstlinDoubleLibrary> {
 public:
  ZYL_OSTLIN_NOTIMPL(Reserved7())
  ZYL_OSTLIN_NOTIMPL(Reserved8())
  ZYL_OSTLIN_NOTIMPL(Reserved9())
  ZYL_OSTLIN_NOTIMPL(Reserved10())
  ZYL_OSTLIN_NOTIMPL(Reserved11())
  ZYL_OSTLIN_NOTIMPL(get_ProjectFilePath(BSTR*))
  ZYL_OSTLIN_NOTIMPL(Reserved13())
  ZYL_OSTLIN_NOTIMPL(Reserved14())
  ZYL_OSTLIN_NOTIMPL(Reserved15())
  ZYL_OSTLIN_NOTIMPL(Reserved16())
  ZYL_OSTLIN_NOTIMPL(Reserved17())
  ZYL_OSTLIN_NOTIMPL(Reserved18())
  ZYL_OSTLIN_NOTIMPL(Reserved19())
  ZYL_OSTLIN_NOTIMPL(Reserved20())
  ZYL_OSTLIN_NOTIMPL(Reserved21())
  ZYL_OSTLIN_NOTIMPL(Reserved22())
  ZYL_OSTLIN_NOTIMPL(Reserved23())
  ZYL_OSTLIN_NOTIMPL(get_ProjectState(LONG*))
};

class ProjectOrganizationDouble
    : public zyl::com::DualInterface<IQvProjectOrganization, kOstlinDoubleLibrary> {
 public:
  ZYL_OSTLIN_NOTIMPL(Reserved7())
  ZYL_OSTLIN_NOTIMPL(Reserved8())
  ZYL_OSTLIN_NOTIMPL(Reserved9())
  ZYL_OSTLIN_NOTIMPL(Reserved10())
  ZYL_OSTLIN_NOTIMPL(FindRunTimeProject(IUnknown**))
  ZYL_OSTLIN_NOTIMPL(Reserved12())
  ZYL_OSTLIN_NOTIMPL(Reserved13())
  ZYL_OSTLIN_NOTIMPL(Reserved14())
  ZYL_OSTLIN_NOTIMPL(Reserved15())
  ZYL_OSTLIN_NOTIMPL(Reserved16())
  ZYL_OSTLIN_NOTIMPL(Reserved17())
  ZYL_OSTLIN_NOTIMPL(Activate(BSTR))
  ZYL_OSTLIN_NOTIMPL(Deactivate(BSTR))
};

class ProjectCommandsDouble
    : public zyl::com::DualInterface<IQvProjectCommands, kOstlinDoubleLibrary> {
 public:
  ZYL_OSTLIN_NOTIMPL(Command(BSTR, BSTR*))
  ZYL_OSTLIN_NOTIMPL(Project(BSTR, IUnknown**))
};

#undef ZYL_OSTLIN_NOTIMPL

}  // namespace zyl::test
