// The client's provider binding: it binds a provider only from the library
// directory and only with the entry points a client provider must export,
// by the same table of library paths as the server's binding.
#include <gtest/gtest.h>

#include <string>

#include "central/client/corvale_pal_wrapper.h"
#include "central/common/tests/provider_library_cases.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

constexpr uint16_t kProtocol = 5;

void SetClientProtocol(const std::u16string& library) {
  const std::u16string key = std::u16string(kPalRegistryBase) + u"\\Protocols\\5";
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  const std::u16string name = u"LOOP";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ClientDLL64", REG_SZ,
                            library.c_str(), static_cast<DWORD>((library.size() + 1) * 2)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"Name", REG_SZ, name.c_str(),
                            static_cast<DWORD>((name.size() + 1) * 2)),
            ERROR_SUCCESS);
}

class CorvalePalWrapperTest : public zyl::test::InstanceTest {};

TEST_F(CorvalePalWrapperTest, BindsAProviderOnlyFromTheLibraryDirectory) {
  const std::string dir(zyl::platform::LibraryDirectory());
  const zyl::test::ProviderLibraryCases table(dir + "/libcorvale_loopback_pal.so",
                                              dir + "/libHarbekFakePal.so", root());
  for (const zyl::test::ProviderLibraryCase& c : table.cases()) {
    SCOPED_TRACE(c.what);
    SetClientProtocol(c.library);
    CorvalePALWrapper* wrapper = new CorvalePALWrapper(kProtocol);
    wrapper->AddRef();
    EXPECT_EQ(wrapper->IsLoaded(), c.binds ? S_OK : CORVALE_E_PAL_NOT_CONFIGURED);
    EXPECT_EQ(wrapper->CanSend(), c.binds);
    ULONG64 connection = 0;
    // An unbound provider refuses the call instead of calling through null.
    if (!c.binds) {
      EXPECT_EQ(wrapper->Connect(u"peer", u"1", nullptr, nullptr, nullptr, 0, &connection), E_FAIL);
    }
    wrapper->Release();
  }
}

}  // namespace
