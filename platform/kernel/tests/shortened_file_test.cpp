// A member of the product group may shorten the file behind a named object.
// The processes that use the object then keep running: what lies beyond the
// new end reads as zeros and writes stay private, and the view reports that
// it was damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mapping_guard.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/kernel/wait.h"
#include "tests/support/instance_fixture.h"

namespace {

class ShortenedFileTest : public zyl::test::InstanceTest {
 protected:
  std::string ObjectFile(const char* name) { return zyl::test::ObjectScopeDir(root(), "global") + "/" + name; }
};

TEST_F(ShortenedFileTest, ViewOfAMappingSurvives) {
  constexpr DWORD kSize = 1u << 20;
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, u"Global\\Shortened");
  ASSERT_NE(m, nullptr);
  auto* view = static_cast<volatile char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  view[0] = 'a';
  view[kSize - 1] = 'z';
  EXPECT_FALSE(zyl::platform::SharedViewDamaged(const_cast<char*>(view)));

  struct Case {
    const char* name;
    off_t length;  // of the file: a header page precedes the data
  } cases[] = {{"cut in the middle", 4096 + kSize / 2}, {"cut to nothing", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(truncate(ObjectFile("Shortened").c_str(), c.length), 0);
    view[kSize - 2] = 'y';  // past the end now
    EXPECT_EQ(view[kSize - 2], 'y');
    EXPECT_EQ(view[kSize - 1], 0) << "reads as fresh private memory";
    EXPECT_TRUE(zyl::platform::SharedViewDamaged(const_cast<char*>(view)));
  }
  EXPECT_TRUE(UnmapViewOfFile(const_cast<char*>(view)));
  CloseHandle(m);
}

// The record is lost with the file that holds it: the object no longer
// works, but every call on it fails cleanly instead of ending the process.
// An object with the default permissions keeps its record in the scope's
// shared table; one whose descriptor narrows them in its own file.
TEST_F(ShortenedFileTest, EventWhoseRecordIsCutFailsCleanly) {
  // An empty access list: the owner alone.
  PSECURITY_DESCRIPTOR owner_only = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:", SDDL_REVISION_1, &owner_only,
                                                                   nullptr));
  SECURITY_ATTRIBUTES own{sizeof(SECURITY_ATTRIBUTES), owner_only, FALSE};
  struct Case {
    const char* what;
    SECURITY_ATTRIBUTES* attributes;
    const char16_t* name;
    const char* file;  // the one that holds the record
  } cases[] = {
      {"record in the shared table", nullptr, u"Global\\CutRecord", ".records"},
      {"record in its own file", &own, u"Global\\CutOwnRecord", "CutOwnRecord"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE e = CreateEventW(c.attributes, TRUE, FALSE, c.name);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_EQ(truncate(ObjectFile(c.file).c_str(), 0), 0);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
  }
  LocalFree(owner_only);
}

}  // namespace
