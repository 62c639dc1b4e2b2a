// Reply blocks in shared memory: created new or refused, seen by another
// process, and their mutex.
#include "agent/shared_mem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/kernel/file_mapping.h"
#include "platform/base/handle_table.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

using namespace std::chrono_literals;

namespace zyl::agent {
namespace {

constexpr const WCHAR* kName = u"Global\\OstrigReplyTest";

// Creates the block, writes a text into it and holds it until told to end.
ZYL_CHILD(reply_block_owner) {
  CSharedMem block;
  if (block.create(kName, 4096) != S_OK) return 2;
  std::memcpy(block.view(), "reply", 6);
  zyl::test::ChildSay("created");
  zyl::test::ChildHear(20s);
  return block.Close() == S_OK ? 0 : 3;
}

using SharedMemTest = zyl::test::InstanceTest;

TEST_F(SharedMemTest, ABlockThatAnotherProcessCreatedIsRefused) {
  auto child = zyl::test::ChildProcess::Start("reply_block_owner");
  ASSERT_TRUE(child.WaitForLine("created", 10s));

  CSharedMem mine;
  EXPECT_EQ(mine.create(kName, 4096), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(mine.view(), nullptr);
  EXPECT_NE(mine.mutex(), nullptr);
  // What the owner wrote is there for a reader that opens the block.
  HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, kName);
  ASSERT_NE(opened, nullptr);
  void* view = MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(static_cast<const char*>(view), "reply");
  UnmapViewOfFile(view);
  CloseHandle(opened);
  EXPECT_EQ(mine.Close(), S_OK);

  child.WriteLine("end");
  EXPECT_EQ(child.Wait(10s), 0);
  // With the owner gone the name is free again.
  EXPECT_EQ(mine.create(kName, 4096), S_OK);
  EXPECT_NE(mine.view(), nullptr);
}

TEST_F(SharedMemTest, CreateTwiceAndUnmapWithoutView) {
  CSharedMem block;
  EXPECT_EQ(block.Unmap(), E_POINTER);
  ASSERT_EQ(block.create(u"ReplyBlockTwice", 128), S_OK);
  EXPECT_EQ(block.create(u"ReplyBlockTwice", 128), E_POINTER);
  EXPECT_EQ(block.Unmap(), S_OK);
  EXPECT_EQ(block.Unmap(), E_POINTER);
  EXPECT_EQ(block.Map(), S_OK);
  EXPECT_EQ(block.Close(), S_OK);
}

}  // namespace
}  // namespace zyl::agent
