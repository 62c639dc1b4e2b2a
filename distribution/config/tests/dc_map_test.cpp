// The string map: case, replacing, removal, iteration, stale positions and
// arguments; the clean-up of the service's answers; the universal form of
// configuration paths.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "distribution/config/answer_cleanup.h"
#include "distribution/config/dc_map.h"
#include "distribution/config/unc_path.h"
#include "distribution/service/tests/variant_rows.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::com::ComPtr;

class Str {
 public:
  explicit Str(const char16_t* text) : b_(text == nullptr ? nullptr : SysAllocString(text)) {}
  ~Str() { SysFreeString(b_); }
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

std::u16string Take(BSTR* b) {
  std::u16string s = *b == nullptr ? u"<null>" : std::u16string(*b, SysStringLen(*b));
  SysFreeString(*b);
  *b = nullptr;
  return s;
}

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zyl::com::CreateObject<zyl::mirrick::CCDCMap>(nullptr, map_.out()), S_OK); }
  std::u16string Lookup(const char16_t* key) {
    BSTR value = nullptr;
    LONG found = -1;
    EXPECT_EQ(map_->Lookup(Str(key), &value, &found), S_OK);
    return found == 1 ? Take(&value) : u"<absent>";
  }
  int Count() {
    INT n = -1;
    EXPECT_EQ(map_->GetCount(&n), S_OK);
    return n;
  }
  std::set<std::u16string> Walk() {
    std::set<std::u16string> seen;
    LONG position = -1;
    EXPECT_EQ(map_->GetStartPosition(&position), S_OK);
    for (int guard = 0; position != 0 && guard < 100; ++guard) {
      BSTR key = nullptr, value = nullptr;
      EXPECT_EQ(map_->GetNextAssoc(&position, &key, &value), S_OK);
      seen.insert(Take(&key) + u"=" + Take(&value));
    }
    return seen;
  }
  ComPtr<ICDCMap> map_;
};

TEST_F(MapTest, KeysAndValuesAreUpperCaseAndReplacedInOtherCase) {
  EXPECT_EQ(map_->SetAt(Str(u"ab"), Str(u"xy")), S_OK);
  EXPECT_EQ(Lookup(u"AB"), u"XY");
  EXPECT_EQ(Lookup(u"aB"), u"XY");
  EXPECT_EQ(map_->SetAt(Str(u"Ab"), Str(u"zz")), S_OK);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Lookup(u"ab"), u"ZZ");
  EXPECT_EQ(map_->SetAt(Str(u"\u00e4k"), Str(u"")), S_OK);  // empty values are allowed
  EXPECT_EQ(Lookup(u"\u00c4K"), u"");
  EXPECT_EQ(Lookup(u"none"), u"<absent>");
  EXPECT_EQ(Walk(), (std::set<std::u16string>{u"AB=ZZ", u"\u00c4K="}));
}

TEST_F(MapTest, RemovalAndAnEmptyMap) {
  EXPECT_EQ(Walk(), std::set<std::u16string>{});
  LONG position = 0;
  BSTR key = nullptr, value = nullptr;
  EXPECT_EQ(map_->GetNextAssoc(&position, &key, &value), S_OK);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(key, nullptr);
  for (const char16_t* k : {u"a", u"b", u"c"}) EXPECT_EQ(map_->SetAt(Str(k), Str(k)), S_OK);
  LONG removed = -1;
  EXPECT_EQ(map_->RemoveKey(Str(u"A"), &removed), S_OK);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(map_->RemoveKey(Str(u"a"), &removed), S_OK);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(Walk(), (std::set<std::u16string>{u"B=B", u"C=C"}));
  EXPECT_EQ(map_->RemoveAll(), S_OK);
  EXPECT_EQ(Count(), 0);
}

// A position kept across changes that shrank the map answers nothing and 0.
TEST_F(MapTest, StalePositionsAnswerNothing) {
  for (const char16_t* k : {u"a", u"b", u"c"}) EXPECT_EQ(map_->SetAt(Str(k), Str(k)), S_OK);
  LONG position = 0;
  ASSERT_EQ(map_->GetStartPosition(&position), S_OK);
  BSTR key = nullptr, value = nullptr;
  ASSERT_EQ(map_->GetNextAssoc(&position, &key, &value), S_OK);
  Take(&key);
  Take(&value);
  LONG third = position + 1;
  ASSERT_EQ(map_->GetNextAssoc(&position, &key, &value), S_OK);
  Take(&key);
  Take(&value);
  EXPECT_EQ(position, third);
  ASSERT_EQ(map_->RemoveAll(), S_OK);
  for (LONG stale : {third, LONG{1}, LONG{-5}, LONG{0x7FFFFFFF}}) {
    LONG at = stale;
    EXPECT_EQ(map_->GetNextAssoc(&at, &key, &value), S_OK) << stale;
    EXPECT_EQ(at, 0) << stale;
    EXPECT_EQ(key, nullptr) << stale;
    EXPECT_EQ(value, nullptr) << stale;
  }
}

TEST_F(MapTest, MissingArgumentsAreRefused) {
  BSTR value = nullptr;
  LONG n = 0;
  INT count = 0;
  const struct {
    const char* name;
    HRESULT hr;
  } cases[] = {
      {"SetAt without key", map_->SetAt(nullptr, Str(u"v"))},
      {"SetAt with an empty key", map_->SetAt(Str(u""), Str(u"v"))},
      {"SetAt without value", map_->SetAt(Str(u"k"), nullptr)},
      {"Lookup without key", map_->Lookup(nullptr, &value, &n)},
      {"Lookup without found", map_->Lookup(Str(u"k"), &value, nullptr)},
      {"RemoveKey with an empty key", map_->RemoveKey(Str(u""), &n)},
      {"RemoveKey without removed", map_->RemoveKey(Str(u"k"), nullptr)},
      {"GetCount", map_->GetCount(nullptr)},
      {"GetStartPosition", map_->GetStartPosition(nullptr)},
      {"GetNextAssoc", map_->GetNextAssoc(nullptr, &value, &value)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hr, E_INVALIDARG) << c.name;
  EXPECT_EQ(map_->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST(MapDispatchTest, TheDualInterfaceAnswersByName) {
  ComPtr<ICDCMap> map;
  ASSERT_EQ(zyl::com::CreateObject<zyl::mirrick::CCDCMap>(nullptr, map.out()), S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(map.As(&dispatch), S_OK);
  const OLECHAR* name = u"GetCount";
  DISPID id = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(&name), 1, 0, &id), S_OK);
  ComPtr<ISupportErrorInfo> errors;
  ASSERT_EQ(map.As(&errors), S_OK);
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_ICDCMap), S_OK);
}

// A table with the given rows of BSTRs (or a list when `columns` is 1).
VARIANT Table(const std::vector<std::vector<std::u16string>>& rows, UINT dims) {
  VARIANT v;
  VariantInit(&v);
  const ULONG columns = rows.empty() ? 0 : static_cast<ULONG>(rows[0].size());
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows.size()), 0}, {columns, 0}};
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreate(VT_VARIANT, dims, bounds);
  for (LONG r = 0; r < static_cast<LONG>(rows.size()); ++r)
    for (LONG c = 0; c < static_cast<LONG>(dims == 1 ? 1 : columns); ++c) {
      VARIANT e;
      e.vt = VT_BSTR;
      e.bstrVal = SysAllocString(rows[r][c].c_str());
      LONG at[2] = {r, c};
      SafeArrayPutElement(v.parray, at, &e);
      VariantClear(&e);
    }
  return v;
}

TEST(AnswerCleanupTest, LocalhostInTheSecondColumnOrAListBecomesThisComputer) {
  VARIANT table = Table({{u"localhost", u"LocalHost"}, {u"SRV", u"PCA"}, {u"S2", u"localhost"}}, 2);
  zyl::mirrick::ReplaceLocalhostInArray(&table, u"ME");
  EXPECT_EQ(RowsOf(table), (std::vector<Texts>{{u"localhost", u"ME"}, {u"SRV", u"PCA"}, {u"S2", u"ME"}}));
  VariantClear(&table);
  VARIANT list = Table({{u"LOCALHOST"}, {u"PCA"}}, 1);
  zyl::mirrick::ReplaceLocalhostInArray(&list, u"ME");
  LONG at = 0;
  VARIANT e;
  VariantInit(&e);
  ASSERT_EQ(SafeArrayGetElement(list.parray, &at, &e), S_OK);
  EXPECT_EQ(std::u16string(e.bstrVal), u"ME");
  VariantClear(&e);
  VariantClear(&list);
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"localhost");
  zyl::mirrick::ReplaceLocalhostInArray(&text, u"ME");
  EXPECT_EQ(std::u16string(text.bstrVal), u"localhost");
  VariantClear(&text);
  VARIANT empty;
  VariantInit(&empty);
  ASSERT_EQ(zyl::mirrick::EmptyTable(&empty), S_OK);
  EXPECT_EQ(SafeArrayGetDim(empty.parray), 2u);
  EXPECT_TRUE(RowsOf(empty).empty());
  VariantClear(&empty);
}

class UncPathTest : public zyl::test::InstanceTest {};

TEST_F(UncPathTest, UniversalLocalAndRefusedPaths) {
  ASSERT_EQ(mkdir((root() + "/real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((root() + "/real").c_str(), (root() + "/link").c_str()), 0);
  const std::u16string real = zyl::platform::Utf8ToUtf16Lossy(root() + "/real");
  const std::u16string link = zyl::platform::Utf8ToUtf16Lossy(root() + "/link");
  const struct {
    const char* name;
    std::u16string path;
    HRESULT hr;
    std::u16string unc;
  } cases[] = {
      {"backslash UNC", u"\\\\PCB\\projects\\PRJ", S_OK, u"\\\\PCB\\projects\\PRJ"},
      {"slash UNC", u"//PCB/projects/PRJ", S_OK, u"//PCB/projects/PRJ"},
      {"local folder", real, S_OK, real},
      {"link and dots", link + u"/../link/.", S_OK, real},
      {"missing", real + u"/none", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u""},
      {"drive letter", u"D:\\projects", E_FAIL, u""},
      {"relative", u"projects\\PRJ", E_FAIL, u""},
      {"empty", u"", E_FAIL, u""},
  };
  for (const auto& c : cases) {
    std::u16string unc = u"untouched";
    EXPECT_EQ(zyl::mirrick::ConvertToUncPath(c.path, &unc), c.hr) << c.name;
    EXPECT_EQ(unc, c.unc) << c.name;
  }
}

}  // namespace
