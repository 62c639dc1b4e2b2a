// Test doubles of first-level providers, built twice: as an in-process
// server library and (FAKE_PROVIDER_LOCAL) as a local server program. The
// classes offer IPutConfig2, IPutConfig, both, none, or IPutConfig2 that
// refuses. What a provider receives is written to HKLM
// "Software\ZylTest\FakeProvider", value <ProgID>: the call ("PutConfig2"
// or "PutConfig"), the server type (for PutConfig2), whether the
// configuration answers IDistConfMux, and the map as "KEY=VALUE" sorted and
// joined by ";". A refusing provider writes <ProgID>.released when it is
// destroyed. Never shipped.
#include <algorithm>
#include <string>
#include <vector>

#include "distconfig.h"
#include "distribution/config/tests/provider_call.h"
#include "platform/base/errors.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/inproc_server.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#ifdef FAKE_PROVIDER_LOCAL
#include "tests/support/local_server_double.h"
#endif

namespace {

#ifdef FAKE_PROVIDER_LOCAL
constexpr const char16_t* kPrefix = u"FakeProviderLocal.";
constexpr unsigned kClsidBase = 0x5A000010;
#else
constexpr const char16_t* kPrefix = u"FakeProvider.";
constexpr unsigned kClsidBase = 0x5A000000;
#endif

constexpr const char16_t* kKey = u"Software\\ZylTest\\FakeProvider";

void Record(const std::u16string& name, const std::u16string& text) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name.c_str(), REG_SZ, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

template <int kKind>
const char16_t* KindName() {
  static constexpr const char16_t* kNames[] = {u"Put2", u"Put1", u"Both", u"None", u"Refuses"};
  return kNames[kKind];
}

template <int kKind>
std::u16string ProgId() {
  return std::u16string(kPrefix) + KindName<kKind>();
}

class Put2 : public zyl::com::ObjectRoot, public IPutConfig2 {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IPutConfig2>>;
  STDMETHODIMP PutConfig(IUnknown* c, IUnknown* m, BSTR type) override {
    Record(ProgId<0>(), zyl::mirrick::test::DescribePutConfig(u"PutConfig2", type, c, m));
    return S_OK;
  }
};

class Put1 : public zyl::com::ObjectRoot, public IPutConfig {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IPutConfig>>;
  STDMETHODIMP PutConfig(IUnknown* c, IUnknown* m) override {
    Record(ProgId<1>(), zyl::mirrick::test::DescribePutConfig(u"PutConfig", nullptr, c, m));
    return S_OK;
  }
};

// The two PutConfig methods differ in their parameters, so one class
// implements both interfaces.
class Both : public zyl::com::ObjectRoot, public IPutConfig2, public IPutConfig {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IPutConfig2>, zyl::com::Implements<IPutConfig>>;
  STDMETHODIMP PutConfig(IUnknown* c, IUnknown* m, BSTR type) override {
    Record(ProgId<2>(), zyl::mirrick::test::DescribePutConfig(u"PutConfig2", type, c, m));
    return S_OK;
  }
  STDMETHODIMP PutConfig(IUnknown* c, IUnknown* m) override {
    Record(ProgId<2>(), zyl::mirrick::test::DescribePutConfig(u"PutConfig", nullptr, c, m));
    return S_OK;
  }
};

class None : public zyl::com::ObjectRoot, public IUnknown {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IUnknown>>;
};

class Refuses : public zyl::com::ObjectRoot, public IPutConfig2 {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IPutConfig2>>;
  STDMETHODIMP PutConfig(IUnknown*, IUnknown*, BSTR) override { return E_ACCESSDENIED; }

 protected:
  ~Refuses() override { Record(ProgId<4>() + u".released", u"1"); }
};

constexpr CLSID Clsid(unsigned n) { return CLSID{kClsidBase + n, 0x1111, 0x4222, {0x83, 0x33, 0, 0, 0, 0, 0, 0x62}}; }

const CLSID kClsids[] = {Clsid(0), Clsid(1), Clsid(2), Clsid(3), Clsid(4)};
const std::u16string kProgIds[] = {ProgId<0>(), ProgId<1>(), ProgId<2>(), ProgId<3>(), ProgId<4>()};

template <typename T, int kKind>
zyl::com::ClassEntry Entry() {
  return zyl::com::ClassEntryFor<T>({.clsid = &kClsids[kKind],
                                     .description = u"Fake first-level provider",
                                     .prog_id = kProgIds[kKind].c_str(),
#ifndef FAKE_PROVIDER_LOCAL
                                     .threading_model = u"Both"
#endif
  });
}

const zyl::com::ClassEntry kClasses[] = {Entry<Put2, 0>(), Entry<Put1, 1>(), Entry<Both, 2>(), Entry<None, 3>(),
                                         Entry<Refuses, 4>()};

}  // namespace

#ifdef FAKE_PROVIDER_LOCAL
int main(int argc, char** argv) { return zyl::test::RunLocalServerDouble(argc, argv, kClasses, nullptr, nullptr); }
#else
namespace {
zyl::com::InprocServer g_server(kClasses);
}
ZYL_COM_INPROC_SERVER_EXPORTS(g_server)
#endif
