// The type library of the distribution service: IZylDistData with its 54
// methods in slot order and IZylDistService with its five, as clients in
// other processes see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/com/type_lib.h"
#include "platform/oleaut/bstr.h"
#include "zyldistservice.h"

namespace {

// Places each method name by its vtable offset rather than by its index in the type library, so
// the result shows the binary layout that callers depend on. An interface the library lacks gives
// an empty list, which fails the comparison in the test.
std::vector<std::u16string> MethodsInSlotOrder(ITypeLib* lib, const IID& iid) {
  std::vector<std::u16string> names;
  ITypeInfo* info = nullptr;
  if (FAILED(lib->GetTypeInfoOfGuid(iid, &info))) return names;
  TYPEATTR* attr = nullptr;
  info->GetTypeAttr(&attr);
  names.resize(attr->cFuncs);
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* func = nullptr;
    info->GetFuncDesc(i, &func);
    // The first three vtable entries belong to IUnknown. With 8-byte pointers, offset 24 gives
    // slot 0 and offset 40 gives slot 2. An offset below 24 wraps to a huge unsigned value, which
    // the bounds check below rejects.
    size_t slot = static_cast<size_t>(func->oVft) / sizeof(void*) - 3;
    BSTR name = nullptr;
    info->GetDocumentation(func->memid, &name, nullptr, nullptr, nullptr);
    // A slot that no method fills stays an empty string, so a gap or two methods on one slot show
    // up as a mismatch.
    if (slot < names.size()) names[slot] = std::u16string(name, SysStringLen(name));
    SysFreeString(name);
    info->ReleaseFuncDesc(func);
  }
  info->ReleaseTypeAttr(attr);
  info->Release();
  return names;
}

TEST(DistServiceTypeLibraryTest, InterfacesHoldTheirMethodsInSlotOrder) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(u"zyldistservice.tlb", &lib), S_OK);
  const std::vector<std::u16string> data = {
      u"GetServerTypes", u"AddServerType", u"RemoveServerType", u"ReadFirstLevelServer", u"WriteFirstLevelServer",
      u"LookupCentralServer", u"GetSecondLevelServer", u"AddSecondLevelServer", u"RemoveSecondLevelServer",
      u"RemoveAllSecondLevelServer", u"GetRedundantHosts", u"AddRedundantHost", u"RemoveRedundantHost",
      u"RemoveAllRedundantHosts", u"LookupPrefix", u"LookupPrefixMulti", u"LookupLocalServerPrefix",
      u"GetServerPrefixes", u"AddServerPrefix", u"RemoveServerPrefix", u"RemoveAllServerPrefixes", u"LookupServer",
      u"LookupServerMulti", u"LookupDefaultServer", u"GetServerHost", u"AddServerHost", u"RemoveServerHost",
      u"RemoveAllServerHost", u"RenameServer", u"RenameHost", u"GetDistHosts", u"AddDistHost", u"RemoveDistHost",
      u"RemoveAllDistHosts", u"GetPreferredServer", u"GetPreferredServer2", u"GetPreferredServers",
      u"GetPreferredServers2", u"AddPreferredServer", u"AddPreferredServer2", u"RemovePreferredServer",
      u"RemovePreferredServer2", u"RemoveAllPreferredServer", u"RemoveAllPreferredServer2", u"GetDefaultArea",
      u"SetDefaultArea", u"GetAreaOfServer", u"GetPlant", u"SetPlant", u"GetOwnPlant", u"GetProject", u"SetProject",
      u"GetOwnProject", u"ToXML"};
  // Checks the expected list itself first: a comma lost between two literals would silently join
  // them into one name.
  ASSERT_EQ(data.size(), 54u);
  EXPECT_EQ(MethodsInSlotOrder(lib, IID_IZylDistData), data);
  EXPECT_EQ(MethodsInSlotOrder(lib, IID_IZylDistService),
            (std::vector<std::u16string>{u"GetDistData", u"GetDistDataForSystem", u"RegisterProvider",
                                         u"UnregisterProvider", u"SetClientInfo"}));
  lib->Release();
}

}  // namespace
