// Memory-backed file mappings: views, sizes, access, names and lifetime
// across processes.
#include "platform/kernel/tests/kernel_test_bounds.h"
#include "platform/kernel/file_mapping.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/named_object.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::kernel::kLine;

// args: mapping name. Writes a text at offset 100 and a second one at the
// start of the second 64 KB block.
ZYL_CHILD(write_mapping) {
  HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, FALSE, args.at(0).c_str());
  if (!m) return 10;
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  if (!p) return 11;
  std::strcpy(p + 100, "written by the child");
  auto* q = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 65536, 4096));
  if (!q) return 12;
  std::strcpy(q, "second block");
  FlushViewOfFile(p, 0);
  UnmapViewOfFile(p);
  UnmapViewOfFile(q);
  CloseHandle(m);
  return 0;
}

// args: mapping name. Creates it, fills it and holds it until killed.
ZYL_CHILD(hold_mapping) {
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                args.at(0).c_str());
  if (!m) return 10;
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::strcpy(p, "old contents");
  ChildSay("created");
  zyl::test::ChildHear(60s);
  return 0;
}

// args: mapping name. Writes a byte at the start of every 64 KB block.
ZYL_CHILD(touch_mapping_blocks) {
  HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, FALSE, args.at(0).c_str());
  if (!m) return 10;
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  if (!p) return 11;
  for (int block = 0; block < 8; ++block) p[block * 65536] = static_cast<char>('a' + block);
  UnmapViewOfFile(p);
  CloseHandle(m);
  return 0;
}

class FileMappingTest : public zyl::test::InstanceTest {};

TEST_F(FileMappingTest, WrittenInOneProcessReadInAnother) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * 65536,
                                u"Global\\KernelTestMapping");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  auto child = ChildProcess::Start("write_mapping", {"Global\\KernelTestMapping"});
  ASSERT_EQ(child.Wait(kLine), 0);
  EXPECT_STREQ(p + 100, "written by the child");
  EXPECT_STREQ(p + 65536, "second block");
  EXPECT_TRUE(UnmapViewOfFile(p));
  CloseHandle(m);
}

TEST_F(FileMappingTest, CreateExistingSharesItAndSetsAlreadyExists) {
  HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Twice");
  HANDLE b = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Twice");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* pa = static_cast<char*>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
  auto* pb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
  std::strcpy(pa, "same memory");
  EXPECT_STREQ(pb, "same memory");
  UnmapViewOfFile(pa);
  UnmapViewOfFile(pb);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(FileMappingTest, ViewKeepsNamedMappingAliveAfterClose) {
  HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Kept");
  void* p = MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0);
  CloseHandle(a);
  HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Kept");
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
  UnmapViewOfFile(p);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Kept"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileMappingTest, MappingOfKilledHolderIsGoneAndRecreatedEmpty) {
  auto child = ChildProcess::Start("hold_mapping", {"Global\\Orphaned"});
  ASSERT_TRUE(child.WaitForLine("created", kLine));
  child.Kill(SIGKILL);
  child.Wait(kLine);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Orphaned"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                u"Global\\Orphaned");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  EXPECT_EQ(p[0], 0);  // fresh, zero-filled
  UnmapViewOfFile(p);
  CloseHandle(m);
}

TEST_F(FileMappingTest, UnnamedMappingAndArgumentErrors) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 70000, nullptr);
  ASSERT_NE(m, nullptr);
  struct Case {
    const char* what;
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  } cases[] = {
      {"write view of read-only mapping", FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {"unaligned offset", FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {"view past the end", FILE_MAP_READ, 0, 70001, ERROR_INVALID_PARAMETER},
      {"offset past the end", FILE_MAP_READ, 131072, 0, ERROR_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(m, c.access, 0, c.offset, c.bytes), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  auto* p = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[70000 - 65536 - 1], 0);
  EXPECT_FALSE(UnmapViewOfFile(p + 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(UnmapViewOfFile(p));
  EXPECT_FALSE(UnmapViewOfFile(p));
  CloseHandle(m);

  struct CreateCase {
    const char* what;
    HANDLE file;
    DWORD protect, size;
    DWORD error;
  } creates[] = {
      {"size 0", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, ERROR_INVALID_PARAMETER},
      {"execute protection", INVALID_HANDLE_VALUE, 0x40, 4096, ERROR_INVALID_PARAMETER},
      {"real file", reinterpret_cast<HANDLE>(4), PAGE_READWRITE, 4096, ERROR_NOT_SUPPORTED},
  };
  for (auto& c : creates) {
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingW(c.file, nullptr, c.protect, 0, c.size, nullptr), nullptr)
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

// A size beyond what a file can hold fails, named or not, instead of
// wrapping around to a small mapping that claims to be huge.
TEST_F(FileMappingTest, SizeBeyondTheLargestFileFails) {
  struct Case {
    const char* what;
    const char16_t* name;
    DWORD high, low;
  } cases[] = {
      {"unnamed, all ones", nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"named, all ones", u"HugeAllOnes", 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"named, one page below the top", u"HugeNearTop", 0xFFFFFFFFu, 0xFFFFF000u},
      {"named, just past the largest file", u"HugePastOffT", 0x7FFFFFFFu, 0xFFFFF001u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    HANDLE m =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, c.high, c.low, c.name);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    if (m) CloseHandle(m);
    if (c.name) {
      SetLastError(0);
      EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, c.name), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
  }
}

TEST_F(FileMappingTest, SharesNamespaceWithEvents) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Both");
  SetLastError(0);
  EXPECT_EQ(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Global\\Both"),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Both"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(e);
}

// The header page is shared with every process of the instance: a record
// that claims more data than its file holds is refused, not mapped.
TEST_F(FileMappingTest, HeaderClaimingMoreDataThanTheFileIsRefused) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                u"Global\\Forged");
  ASSERT_NE(m, nullptr);
  int fd = open((zyl::test::ObjectScopeDir(root(), "global") + "/Forged").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* header = mmap(nullptr, zyl::platform::kNamedHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(header, MAP_FAILED);
  static_cast<zyl::platform::ObjectState*>(header)->mapping_size = 1ull << 40;
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Forged"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  munmap(header, zyl::platform::kNamedHeaderSize);
  CloseHandle(m);
}

// Resident kB of this process's mappings of the object file `file` (its
// header page and every view), from /proc/self/smaps.
long ResidentKbOfObjectFile(const std::string& file) {
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (!smaps) return -1;
  char line[1024];
  bool in_object = false;
  long kb = 0;
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2) {  // a mapping's first line
      const std::string text(line);
      in_object = text.size() > file.size() + 1 &&
                  text.compare(text.size() - file.size() - 1, file.size(), file) == 0;
      continue;
    }
    long value = 0;
    if (in_object && std::sscanf(line, "Rss: %ld kB", &value) == 1) kb += value;
  }
  std::fclose(smaps);
  return kb;
}

// A named mapping costs each process that maps it the pages it touches and
// its header page, not the pages around them: a channel's ring is mostly
// untouched, and at a thousand connections every page counts in each
// process. The mapping's file lies below the instance root, which may be on
// a disk, where a fault would otherwise read ahead and map its neighbours.
TEST_F(FileMappingTest, MapsOnlyThePagesItTouches) {
  const char* name = "Global\\KernelTestSparse";
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8 * 65536, name);
  ASSERT_NE(m, nullptr);
  auto child = ChildProcess::Start("touch_mapping_blocks", {name});
  ASSERT_EQ(child.Wait(kLine), 0);
  auto* p = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  for (int block = 0; block < 8; ++block) EXPECT_EQ(p[block * 65536], 'a' + block) << block;
  // Eight pages read and the header page.
  const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  EXPECT_LE(ResidentKbOfObjectFile("/global/KernelTestSparse"), 9 * page_kb);
  UnmapViewOfFile(p);
  CloseHandle(m);
}

}  // namespace
