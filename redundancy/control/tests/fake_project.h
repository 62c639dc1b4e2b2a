// Stand-ins for the runtime's project organisation (the runtime project
// with its file path) and its redundancy agent (AS supervision configured
// by env FAKE_RUNTIME_CHECK_AS, "1" by default). Unused slots answer
// E_NOTIMPL.
#pragma once

#include <cstdlib>
#include <cstring>

#include "ostlin.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "redundancy/control/rm_master_sink.h"
#include "tests/doubles/ostlin_project_doubles.h"

namespace zyl::redundancy::test {

// Answers project and redundancy queries with fixed values, through short chains of objects.
// FindRunTimeProject leads to a FakeProject with a constant file path, and get_Configuration leads
// to a FakeRedConfiguration whose supervision flag comes from the environment. Each step creates a
// new object and hands its reference to the caller, and the objects share no state. The macro
// gives the numbered methods of the redundancy interfaces a body and is undefined again at the
// end.
#define FAKE_RESERVED(n) \
  STDMETHODIMP Reserved##n() override { return E_NOTIMPL; }

class FakeProject : public zyl::com::ObjectRoot, public zyl::test::ProjectStorageDouble {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IQvProjectStorage>,
                                            zyl::com::ImplementsVia<IDispatch, IQvProjectStorage>>;
  // The caller owns the returned string and frees it with SysFreeString. The runtime test compares
  // this exact path.
  STDMETHODIMP get_ProjectFilePath(BSTR* path) override {
    if (path == nullptr) return E_POINTER;
    *path = SysAllocString(u"/srv/projects/plant/plant.prj");
    return S_OK;
  }
};

class FakeProjectOrganization : public zyl::com::ObjectRoot, public zyl::test::ProjectOrganizationDouble {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IQvProjectOrganization>,
                                            zyl::com::ImplementsVia<IDispatch, IQvProjectOrganization>>;
  STDMETHODIMP FindRunTimeProject(IUnknown** project) override {
    if (project == nullptr) return E_POINTER;
    // Starts as null, so that a creation that fails without setting it yields a null project along
    // with the error. The caller gets an IUnknown and queries it for IQvProjectStorage.
    IQvProjectStorage* storage = nullptr;
    const HRESULT hr = zyl::com::CreateObject<FakeProject>(nullptr, &storage);
    *project = storage;
    return hr;
  }
};

class FakeRedConfiguration : public zyl::com::ObjectRoot,
                             public zyl::com::DualInterface<IQvRedConfiguration, kOstlinTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IQvRedConfiguration>,
                                            zyl::com::ImplementsVia<IDispatch, IQvRedConfiguration>>;
  // An interface method without a body would leave the class abstract, and CreateObject could not
  // build it.
  FAKE_RESERVED(7)
  FAKE_RESERVED(8)
  FAKE_RESERVED(9)
  FAKE_RESERVED(10)
  FAKE_RESERVED(11)
  FAKE_RESERVED(12)
  FAKE_RESERVED(13)
  FAKE_RESERVED(14)
  FAKE_RESERVED(15)
  FAKE_RESERVED(16)
  FAKE_RESERVED(17)
  FAKE_RESERVED(18)
  FAKE_RESERVED(19)
  FAKE_RESERVED(20)
  FAKE_RESERVED(21)
  FAKE_RESERVED(22)
  STDMETHODIMP get_CheckASConnections(VARIANT_BOOL* check) override {
    if (check == nullptr) return E_POINTER;
    // Read again on each call, in the environment of the process that hosts the object. Only the
    // exact text "0" switches supervision off: unset, "1", "00" and "false" all give VARIANT_TRUE.
    const char* env = std::getenv("FAKE_RUNTIME_CHECK_AS");
    *check = env != nullptr && std::strcmp(env, "0") == 0 ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
};

class FakeRedAgent : public zyl::com::ObjectRoot, public zyl::com::DualInterface<IQvRedAgent, kOstlinTypeLibrary> {
 public:
  using Interfaces =
      zyl::com::InterfaceMap<zyl::com::Implements<IQvRedAgent>, zyl::com::ImplementsVia<IDispatch, IQvRedAgent>>;
  FAKE_RESERVED(7)
  FAKE_RESERVED(8)
  FAKE_RESERVED(9)
  STDMETHODIMP get_Configuration(IQvRedConfiguration** configuration) override {
    // The new configuration belongs to the caller, who releases it apart from the agent.
    if (configuration == nullptr) return E_POINTER;
    return zyl::com::CreateObject<FakeRedConfiguration>(nullptr, configuration);
  }
};

#undef FAKE_RESERVED

}  // namespace zyl::redundancy::test
