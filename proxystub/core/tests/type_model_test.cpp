// The type-library model: descriptions built from a compiled library and
// the built-in ones, the special tables, call modes and the registry groups
// of the ProxyStub configuration.
#include "platform/registry/registry_api.h"
#include "proxystub/proxy/gen_mux_config_proxy.h"
#include "proxystub/core/interface_description.h"
#include "proxystub/core/special_methods.h"
#include "proxystub/tests/ferrox_test_util.h"
#include "proxystub/core/tlb_type_lib.h"
#include "tests/support/instance_fixture.h"

namespace ferrox_test {
namespace {

constexpr IID kIEnumVARIANT{0x00020404, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Writes a method as text that can be compared in one go. Each parameter reads
// direction:indirection:type@offset and ends with a comma, so 1:0:8@0 is an input VT_BSTR at frame
// offset 0. Names are cut to one byte per character, which fits ASCII names.
std::string Describe(CTLBFunction* f) {
  std::string s;
  for (char16_t c : f->name()) s.push_back(static_cast<char>(c));
  s += "(";
  for (int i = 0; i < f->parameter_count(); ++i) {
    const CTLBParameter* p = f->GetParameter(i);
    s += std::to_string(p->direction()) + ":" + std::to_string(p->indirection()) + ":" +
         std::to_string(p->EffectiveType()) + "@" + std::to_string(p->frame_offset()) + ",";
  }
  USHORT a, c;
  f->GetCountLink(&a, &c);
  // The link appears only when it is set. "link0<-1" says that parameter 0 is an array whose
  // element count is in parameter 1.
  if (a != kNoIndex) s += " link" + std::to_string(a) + "<-" + std::to_string(c);
  return s + ")";
}

std::string FunctionAt(CGenMuxConfig* config, const IID& iid, int index) {
  // GetInterface and GetFunction return pointers that the caller must release, so Attach takes
  // them over without adding a reference. A null result becomes a marker text that the table of
  // expected values can hold.
  ComPtr<CTLBInterface> itf = ComPtr<CTLBInterface>::Attach(config->GetInterface(iid));
  if (!itf) return "<no interface>";
  ComPtr<CTLBFunction> f = ComPtr<CTLBFunction>::Attach(itf->GetFunction(index));
  return f ? Describe(f.get()) : "<no function>";
}

TEST_F(ProbeModel, MethodsSitAtTheirVtablePositionsWithTheirParameters) {
  // The index leaves out the three IUnknown methods: GetTypeInfoCount is 0, Invoke is 3, and the
  // library's own methods start at 4. That is also why IUnknown itself has no function 0. Offsets
  // grow by 8 for each parameter, whatever its size, so the eighth parameter of Invoke is at 56.
  struct Row {
    const IID* iid;
    int index;
    const char* expected;
  } rows[] = {
      // The IDispatch methods first, from the library's standard types.
      {&IID_IFerroxProbe, 0, "GetTypeInfoCount(2:1:23@0,)"},
      {&IID_IFerroxProbe, 2, "GetIDsOfNames(1:1:29@0,1:1:257@8,1:0:23@16,1:0:19@24,2:1:3@32,)"},
      {&IID_IFerroxProbe, 3, "Invoke(1:0:3@0,1:1:29@8,1:0:19@16,1:0:18@24,1:1:256@32,2:1:12@40,2:1:29@48,2:1:23@56,)"},
      {&IID_IFerroxProbe, 5, "Echo(1:0:8@0,2:1:8@8,2:1:3@16,)"},
      {&IID_IFerroxProbe, 6, "Swap(3:1:8@0,3:1:3@8,)"},
      {&IID_IFerroxProbe, 7, "Reshape(1:0:12@0,2:1:12@8,10:1:3@16,)"},
      {&IID_IFerroxProbe, 9, "Points(1:0:29@0,1:0:29@8,1:0:3@16,10:1:5@24,)"},
      {&IID_IFerroxProbe, 10, "Hold(1:0:13@0,2:1:13@8,)"},
      {&IID_IFerroxProbe, 13, "Nothing()"},
      // The count links of the special-method table.
      {&IID_IProbeStream, 0, "Read(2:1:24@0,1:0:19@8,2:1:19@16, link0<-1)"},
      {&IID_IProbeStream, 1, "Write(1:1:24@0,1:0:19@8,2:1:19@16, link0<-1)"},
      // The built-in descriptions.
      {&kIEnumVARIANT, 0, "Next(1:0:19@0,2:1:258@8,2:1:19@16, link1<-0)"},
      {&IID_IUnknown, 0, "<no function>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(FunctionAt(config_.get(), *r.iid, r.index), r.expected);
  }
  ComPtr<CTLBInterface> probe = ComPtr<CTLBInterface>::Attach(config_->GetInterface(IID_IFerroxProbe));
  // The four IDispatch methods plus ten of its own, at positions 4 to 13.
  EXPECT_EQ(probe->function_count(), 14);
  EXPECT_EQ(probe->kind(), 4);  // a dual interface: methods from its vtable view, carried as dispatch
  EXPECT_TRUE(probe->name() == u"IFerroxProbe");
  ComPtr<CTLBInterface> unknown = ComPtr<CTLBInterface>::Attach(config_->GetInterface(IID_IUnknown));
  ASSERT_TRUE(unknown);
  // The description found for IUnknown must also answer to IID_IGenericUnknown.
  EXPECT_TRUE(unknown->MatchesIID(IID_IGenericUnknown));
}

TEST_F(ProbeModel, RecordsByValueHaveTheirMembersAndCallInterfaces) {
  ComPtr<CTLBInterface> probe = ComPtr<CTLBInterface>::Attach(config_->GetInterface(IID_IFerroxProbe));
  ComPtr<CTLBFunction> points = ComPtr<CTLBFunction>::Attach(probe->GetFunction(9));
  const CTLBParameter* p = points->GetParameter(0);
  EXPECT_EQ(p->user_kind(), 1);
  EXPECT_EQ(p->user_size(), sizeof(ProbePoint));
  ASSERT_EQ(p->member_count(), 2u);
  // The offset taken from the type library must equal the one the C++ compiler gives the
  // structure, or members would be read from the wrong place.
  EXPECT_EQ(p->member(1).offset(), offsetof(ProbePoint, y));
  EXPECT_EQ(p->EffectiveIndirection(), 1);  // 16 bytes: passed in registers, kept by address in the frame
  EXPECT_EQ(points->GetParameter(1)->EffectiveIndirection(), 0);  // 8 bytes: in the slot
  ffi_cif* cif = points->CallInterface();
  ASSERT_NE(cif, nullptr);
  // Four parameters plus the object pointer, which goes first in the call. Declared parameter 0 is
  // therefore arg_types[1].
  EXPECT_EQ(cif->nargs, 5u);
  EXPECT_EQ(cif->arg_types[1]->size, sizeof(ProbePoint));
}

TEST(SpecialTables, RowsNeedTheirPositions) {
  // A "Read" with one parameter: the row's positions do not fit, nothing changes.
  auto itf = ComPtr<CTLBInterface>::Attach(new CTLBInterface());
  // Uses the IID and the method name that get a count link in the full description of
  // IProbeStream, so the missing second parameter is what keeps the link away.
  itf->Define(IID_IProbeStream, u"IShortStream", 3, 0, 32, 1);
  ComPtr<CTLBFunction> f = ComPtr<CTLBFunction>::Attach(itf->GetFunction(0));
  f->Define(u"Read", 4, 1, 1, 24, 1, 1, 0);
  f->GetParameter(0)->Define(f.get(), kDirOut, 1, VT_VOID, {});
  ApplySpecialTables(itf.get());
  // Both start at 0, a valid position, so kNoIndex below shows that GetCountLink wrote them. It
  // returns S_OK even when there is no link.
  USHORT a = 0, c = 0;
  EXPECT_EQ(f->GetCountLink(&a, &c), S_OK);
  EXPECT_EQ(a, kNoIndex);
  EXPECT_EQ(c, kNoIndex);
  // With a single parameter, position 1 does not exist, so the link is refused.
  EXPECT_EQ(f->SetCountLink(0, 1), E_FAIL);
  EXPECT_EQ(f->GetCountLink(nullptr, &c), E_POINTER);
  SpecialMethodCursor cursor;
  size_t rows = 0;
  // Walking the table from First until Next returns null must visit as many rows as the table has.
  for (const SpecialMethod* row = cursor.First(); row; row = cursor.Next()) ++rows;
  EXPECT_EQ(rows, kSpecialMethodCount);
}

TEST(GenMuxConfig, InterfaceNamesAndCallModes) {
  EXPECT_TRUE(CGenMuxConfig::GetInterfaceName(GUID{}) == u"IID_NULL");
  EXPECT_TRUE(CGenMuxConfig::GetInterfaceName(IID_IDispatch) == u"IDispatch");
  // An interface without a known name is shown as its IID in braces.
  EXPECT_TRUE(CGenMuxConfig::GetInterfaceName(IID_IFerroxProbe) == u"{3C1F6A20-7B4D-4E55-9A61-2B7D8E9F0A11}");

  auto config = ComPtr<CGenMuxConfig>::Attach(new CGenMuxConfig());
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {5, 0}};  // two lines of five elements
  VARIANT options;
  VariantInit(&options);
  options.vt = VT_ARRAY | VT_VARIANT;
  options.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
  // SafeArrayPutElement stores a copy, string included. That is why v can be put twice, cleared
  // and then used again for the numbers.
  auto put = [&](LONG line, LONG element, const VARIANT& v) {
    LONG index[2] = {line, element};
    SafeArrayPutElement(options.parray, index, const_cast<VARIANT*>(&v));
  };
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"{3C1F6A20-7B4D-4E55-9A61-2B7D8E9F0A11}");
  put(0, 0, v);
  put(1, 0, v);  // a second line for the same IID changes nothing
  VariantClear(&v);
  v.vt = VT_I4;
  // Element 3 of the line is left empty, and the list of method positions ends there. Positions 3
  // and 5 are therefore listed with mode 0, while the 7 in element 4 is not taken.
  for (auto [element, value] : std::vector<std::pair<LONG, LONG>>{{1, 3}, {2, 5}, {4, 7}}) {
    v.lVal = value;
    put(0, element, v);
  }
  v.lVal = 9;
  put(1, 1, v);
  config->SetCallModes(&options);
  // The options are gone before the modes are looked up, so the configuration must have kept its
  // own copy.
  VariantClear(&options);
  const std::map<int, uint32_t>* modes = config->CallModesOf(IID_IFerroxProbe);
  ASSERT_NE(modes, nullptr);
  EXPECT_EQ(*modes, (std::map<int, uint32_t>{{3, 0}, {5, 0}}));
  config->SetCallMode(IID_IFerroxProbe, 5, 1);
  // SetCallMode changes the mode of a listed position but does not add a new one, and CallModeOf
  // answers 0 for a position that is not listed.
  config->SetCallMode(IID_IFerroxProbe, 8, 2);  // not listed: nothing
  EXPECT_EQ(config->CallModeOf(IID_IFerroxProbe, 5), 1u);
  EXPECT_EQ(config->CallModeOf(IID_IFerroxProbe, 8), 0u);
  // Descriptions take their methods' call modes when they are built.
  ASSERT_EQ(config->AddTypeLibrary(u"ferrox_probe.tlb"), S_OK);
  ComPtr<CTLBInterface> probe = ComPtr<CTLBInterface>::Attach(config->GetInterface(IID_IFerroxProbe));
  ComPtr<CTLBFunction> f = ComPtr<CTLBFunction>::Attach(probe->GetFunction(5));
  EXPECT_EQ(f->call_mode(), 1u);
  config->UnloadAll();
}

// The ProxyStub registry groups, in a fresh machine instance.
class RegistryGroups : public zyl::test::InstanceTest {
 protected:
  // Both roots end in a backslash, so a group name can be appended directly.
  static constexpr const char16_t* kRoot1 = u"SOFTWARE\\HALVORN\\OSTLIN\\ProxyStub\\";
  static constexpr const char16_t* kRoot2 = u"SOFTWARE\\HALVORN\\Shared Components\\ZYL\\ProxyStub\\";

  void Set(const std::u16string& key, const char16_t* name, const std::u16string& value) {
    // The size is in bytes and includes the terminating null: two bytes per char16_t, so an empty
    // string is stored with size 2. A failed ASSERT in this helper leaves just the helper; the
    // test itself goes on.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  void SetDword(const std::u16string& key, const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, 4), ERROR_SUCCESS);
  }
};

TEST_F(RegistryGroups, RootsEntriesAndClassification) {
  const std::u16string server = u"{3C1F6A20-7B4D-4E55-9A61-2B7D8E9F0A11}";
  const std::u16string stream = u"{0000000C-0000-0000-C000-000000000046}";
  // Group "Both" under both roots: root 1 wins. Group "Second" only under root 2.
  Set(std::u16string(kRoot1) + u"Both\\Typelib A", u"Path", u"ferrox_probe.tlb");
  Set(std::u16string(kRoot1) + u"Both\\Typelib A\\Server", u"IID", server);
  // Typelib B has an empty Path and names its library by LibID, LCID and version instead. It lists
  // the probe's IID as supported, which Typelib A already has as its server.
  Set(std::u16string(kRoot1) + u"Both\\Typelib B", u"Path", u"");
  Set(std::u16string(kRoot1) + u"Both\\Typelib B", u"LibID", u"{3C1F6A20-7B4D-4E55-9A61-2B7D8E9F0A10}");
  Set(std::u16string(kRoot1) + u"Both\\Typelib B", u"LCID", u"0");
  Set(std::u16string(kRoot1) + u"Both\\Typelib B", u"verMajor", u"1");
  Set(std::u16string(kRoot1) + u"Both\\Typelib B", u"verMinor", u"0");
  Set(std::u16string(kRoot1) + u"Both\\Typelib B\\SupportedIIDs", u"IFerroxProbe", server);
  Set(std::u16string(kRoot1) + u"Both\\Typelib B\\SupportedIIDs", u"IStream", stream);
  // Here the stream is a server. If this group were read in addition to the one under root 1,
  // Classify would give 1 for the stream and not 2.
  Set(std::u16string(kRoot2) + u"Both\\Typelib C\\Server", u"IID", stream);
  Set(std::u16string(kRoot2) + u"Second\\Typelib D\\Server", u"IID", stream);

  auto config = ComPtr<CGenMuxConfig>::Attach(new CGenMuxConfig());
  CInterfaceDescription both(config.get());
  ASSERT_TRUE(both.Load(u"Both"));
  IID probe_iid = IID_IFerroxProbe, stream_iid = IID_IProbeStream;
  EXPECT_EQ(both.Classify(probe_iid), 1);  // server of A beats supported of B
  EXPECT_EQ(both.Classify(stream_iid), 2);  // root 2's C was not read
  EXPECT_EQ(both.GetServerIID(), probe_iid);
  GUID libid{};
  // Start values that are not in the registry, so the 1 and 0 checked below must come from Typelib
  // B.
  USHORT major = 9, minor = 9;
  LCID lcid = 9;
  std::u16string path;
  ASSERT_TRUE(both.FindTypeLibrary(stream_iid, &libid, &major, &minor, &lcid, &path));
  EXPECT_TRUE(path.empty());  // an empty Path: the registered library's values
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(libid, (GUID{0x3C1F6A20, 0x7B4D, 0x4E55, {0x9A, 0x61, 0x2B, 0x7D, 0x8E, 0x9F, 0x0A, 0x10}}));
  // Both libraries name this IID, and the path must be that of Typelib A. The string still holds
  // the empty path from the call before, so it has to be overwritten.
  ASSERT_TRUE(both.FindTypeLibrary(probe_iid, &libid, &major, &minor, &lcid, &path));
  EXPECT_TRUE(path == u"ferrox_probe.tlb");

  CInterfaceDescription second(config.get());
  ASSERT_TRUE(second.Load(u"Second"));
  // No group of this name exists under root 1, so it is taken from root 2.
  EXPECT_EQ(second.Classify(stream_iid), 1);
  CInterfaceDescription missing(config.get());
  EXPECT_FALSE(missing.Load(u"Missing"));
  // After a failed Load the description can still be asked, and it supports nothing.
  EXPECT_FALSE(missing.Supports(stream_iid));
}

TEST_F(RegistryGroups, ProxyConfigurationLoadsLibrariesOnDemandWithCallModes) {
  const std::u16string key = std::u16string(kRoot1) + u"Lab.Probe\\Typelib FerroxProbe";
  Set(key, u"Path", u"ferrox_probe.tlb");
  Set(key + u"\\Server", u"IID", u"{3C1F6A20-7B4D-4E55-9A61-2B7D8E9F0A11}");
  // The method position is the number stored in the value; names such as "a" and "b" carry no
  // meaning. Position 5 under the IID's key ends up with mode 1, and position 6 under
  // SendInCallerThread with mode 2. Position 11 is not in the options below and keeps mode 0.
  SetDword(key + u"\\Server\\{3C1F6A20-7B4D-4E55-9A61-2B7D8E9F0A11}", u"a", 5);
  SetDword(key + u"\\Server\\{3C1F6A20-7B4D-4E55-9A61-2B7D8E9F0A11}", u"b", 11);  // not listed
  SetDword(key + u"\\Server\\SendInCallerThread", u"c", 6);

  // One line of three elements: the IID, then positions 5 and 6. With a single line the elements
  // lie next to each other in memory, so cells[0] to cells[2] can be filled directly.
  SAFEARRAYBOUND bounds[2] = {{1, 0}, {3, 0}};
  VARIANT options;
  VariantInit(&options);
  options.vt = VT_ARRAY | VT_VARIANT;
  options.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
  auto* cells = static_cast<VARIANT*>(options.parray->pvData);
  cells[0].vt = VT_BSTR;
  cells[0].bstrVal = SysAllocString(u"{3C1F6A20-7B4D-4E55-9A61-2B7D8E9F0A11}");
  cells[1].vt = VT_I4;
  cells[1].lVal = 5;
  cells[2].vt = VT_I4;
  cells[2].lVal = 6;

  auto config = ComPtr<CGenMuxConfigProxy>::Attach(new CGenMuxConfigProxy());
  // The ProgID is the name of the registry group. The options list the positions that may have a
  // mode, and the group's values then choose the mode for them.
  ASSERT_TRUE(config->InitForProgID(u"Lab.Probe", &options));
  VariantClear(&options);
  // The default IID is the one under the Server key of the group.
  EXPECT_EQ(config->GetDefaultIID(), IID_IFerroxProbe);
  EXPECT_TRUE(config->IsSupported(IID_IFerroxProbe));
  EXPECT_FALSE(config->IsSupported(IID_IProbeStream));
  EXPECT_EQ(config->CallModeOf(IID_IFerroxProbe, 5), 1u);
  EXPECT_EQ(config->CallModeOf(IID_IFerroxProbe, 6), 2u);
  EXPECT_EQ(config->CallModeOf(IID_IFerroxProbe, 11), 0u);
  ComPtr<CTLBInterface> probe = ComPtr<CTLBInterface>::Attach(config->GetInterface(IID_IFerroxProbe));
  ASSERT_TRUE(probe);  // loaded from the group's Path on first demand
  ComPtr<CTLBFunction> echo = ComPtr<CTLBFunction>::Attach(probe->GetFunction(5));
  // The mode read from the registry must reach the method's description too, although the library
  // is loaded only after the modes were set.
  EXPECT_EQ(echo->call_mode(), 1u);
  // An IID that no group names and no loaded library describes.
  const IID unknown{0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(config->GetInterface(unknown), nullptr);
  config->UnloadAll();
}

}  // namespace
}  // namespace ferrox_test
