// CNetQvKomm: the agent's second class, the interface of an older
// communication component kept alive for old callers. Most methods answer
// E_NOTIMPL; SendToGroup and SendToHost go to the agent object's
// sendV60String, DiscoverCommand to TalkByString, and TalkByString writes a
// project entry into the product's project list ("WriteProjectToRegistry")
// for a caller that is an administrator.
//
// One object per process (the class object hands out the same one); its
// events interface is not offered. Threads: any (it keeps no state).
#pragma once

#include <string>

#include "ostrig.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/module.h"

namespace zyl::agent {

extern const com::TypeLibrary kOstrigLibrary;

inline constexpr const WCHAR* kProjectListKey = u"SOFTWARE\\HALVORN\\OSTLIN\\STORAGE\\PROJECTLIST";

// The TalkByString command language of NetQvKomm: `admin` is whether the
// caller may change the machine's settings. The output is never written.
HRESULT NetQvKommTalk(const WCHAR* input, bool admin);

class CNetQvKomm final : public com::DualInterface<INetQvKomm, kOstrigLibrary> {
 public:
  static HRESULT CreateSingleton(com::Module* module, IUnknown* outer, REFIID riid, void** ppv);

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP SetProtocol(ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP Init(ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP PerformDiscovery(VARIANT*, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP Close() override { return E_NOTIMPL; }
  STDMETHODIMP SetNotify(VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP Send(BSTR, BSTR, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP GetStationName(VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStationList(VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStationDomain(VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInformationIndex(BSTR, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP Receive() override { return E_NOTIMPL; }
  STDMETHODIMP AddBridgePartner(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemBridgePartner(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP EnableDiagnose(LONG, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP GetInformation(BSTR, BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP ShowSettingsDialog() override { return E_NOTIMPL; }
  STDMETHODIMP ShowAboutDialog() override { return E_NOTIMPL; }
  STDMETHODIMP SetOption(ULONG, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP ReSend(BSTR, BSTR, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP GetStationListXML(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ExecuteCommand(BSTR, BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCommandTree(BSTR, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP SendToGroup(BSTR buffer) override;
  STDMETHODIMP FireEvent_UpdateStationList() override { return E_NOTIMPL; }
  STDMETHODIMP FireEvent_OnUpdate(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ShowStateDialog() override { return E_NOTIMPL; }
  STDMETHODIMP DiscoverCommand(BSTR input, BSTR* output) override {
    return TalkByString(input, output);
  }
  STDMETHODIMP SendToHost(BSTR host, BSTR input) override;
  STDMETHODIMP TalkByString(BSTR input, BSTR* output) override;

 private:
  explicit CNetQvKomm(com::Module* module);
  com::Module* m_module;
};

}  // namespace zyl::agent
