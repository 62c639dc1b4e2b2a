// Global file mappings: creation, opening in another process, errors passed
// on unchanged, and the rights of the backing object.
#include "common/base/global_file_mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/named_object.h"
#include "platform/kernel/security_descriptor.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

// args: UTF-8 mapping name. Opens the mapping through CreateGlobalFileMapping,
// checks that it existed, reads the parent's text and answers through it.
ZYL_CHILD(open_global_mapping) {
  std::u16string name(args.at(0).begin(), args.at(0).end());
  HANDLE m =
      CreateGlobalFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
  if (!m) return 10;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return 11;
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!p) return 12;
  if (std::strcmp(p, "from the creator") != 0) return 13;
  std::strcpy(p + 4096, "from the opener");
  UnmapViewOfFile(p);
  CloseHandle(m);
  return 0;
}

class GlobalFileMappingTest : public zyl::test::InstanceTest {};

TEST_F(GlobalFileMappingTest, CreatedHereOpenedInAnotherProcess) {
  HANDLE m = CreateGlobalFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                     u"Global\\CentralSharedTest");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "from the creator");
  auto child = ChildProcess::Start("open_global_mapping", {"Global\\CentralSharedTest"});
  ASSERT_EQ(child.Wait(20s), 0);
  EXPECT_STREQ(p + 4096, "from the opener");
  UnmapViewOfFile(p);
  CloseHandle(m);
}

TEST_F(GlobalFileMappingTest, BackingObjectHasTheProductGroupAndIsNotWorldWritable) {
  HANDLE m = CreateGlobalFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                     u"Global\\CentralRights");
  ASSERT_NE(m, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((zyl::test::ObjectScopeDir(root(), "global") + "/CentralRights").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_EQ(st.st_gid, zyl::platform::ProductGroupId());
  CloseHandle(m);
}

// Failures of the platform are the caller's answer: null with the platform's
// last error, no second attempt under another name.
TEST_F(GlobalFileMappingTest, FailuresKeepThePlatformsLastError) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\TakenByAnEvent");
  ASSERT_NE(event, nullptr);
  struct Case {
    const char* what;
    HANDLE file;
    DWORD protect;
    DWORD size_low;
    const char16_t* name;
    DWORD error;
  } cases[] = {
      {"name of another kind of object", INVALID_HANDLE_VALUE, PAGE_READWRITE, 4096,
       u"Global\\TakenByAnEvent", ERROR_INVALID_HANDLE},
      {"executable protection", INVALID_HANDLE_VALUE, 0x40u /* PAGE_EXECUTE_READWRITE */, 4096,
       u"Global\\Exec", ERROR_INVALID_PARAMETER},
      {"file-backed mapping", event, PAGE_READWRITE, 4096, u"Global\\FromFile",
       ERROR_NOT_SUPPORTED},
      {"empty global name", INVALID_HANDLE_VALUE, PAGE_READWRITE, 4096, u"Global\\",
       ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    HANDLE m = CreateGlobalFileMapping(c.file, nullptr, c.protect, 0, c.size_low, c.name);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    if (m) CloseHandle(m);
  }
  // The failed global names were not created in the local scope instead.
  struct stat st {};
  EXPECT_NE(stat((zyl::test::ObjectScopeDir(root(), "local") + "/Exec").c_str(), &st), 0);
  EXPECT_NE(stat((zyl::test::ObjectScopeDir(root(), "local") + "/TakenByAnEvent").c_str(), &st), 0);
  CloseHandle(event);
}

}  // namespace
