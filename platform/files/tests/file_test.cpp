// Files by handle and by name: create dispositions, share modes within and
// across processes, positioned I/O, size, times, delete, move, copy,
// directories, drive-path mapping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/files/file_api.h"
#include "platform/files/file_attributes.h"
#include "platform/files/file_ops.h"
#include "platform/files/path_map.h"
#include "platform/kernel/security_descriptor.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::platform::Utf8ToUtf16Lossy;
using zyl::test::ChildProcess;

// Drives the Windows-style file calls against real files under the instance root and checks
// results, last errors and bytes on disk. Fixture helpers turn a short name into a native or
// UTF-16 path, create a file with known content and read one back through the same calls. One
// table of share-mode pairs is run twice, first with both handles in this process and then with a
// child process as the holder. The child reports over its output once its handle is open and keeps
// it until it is told to go, so the second open meets a live holder. The order of close and check
// matters throughout, because a handle opened with share mode 0 also blocks the helpers.
std::u16string W(const std::string& s) { return Utf8ToUtf16Lossy(s); }

// Asks the system directly instead of the calls under test, so a wrong answer from those cannot
// hide itself. Any stat failure counts as absent, not just a missing name.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// P gives the native path for direct system calls and WP the same path in UTF-16 for the wide
// calls. Both accept a name with a subdirectory, such as "dir/f", since they join text and check
// nothing.
class FileTest : public zyl::test::InstanceTest {
 protected:
  std::string P(const std::string& name) const { return root() + "/" + name; }
  std::u16string WP(const std::string& name) const { return W(P(name)); }

  // Opens with share mode 0, so it fails while another handle with read or write access to the
  // name is open. An existing file is emptied first, which lets a test replace content by calling
  // this again. The handle is closed before returning, so the caller starts with no holder. The
  // ASSERT macros return from this helper alone and the calling test runs on.
  void MakeFile(const std::string& name, const std::string& content) {
    HANDLE h = CreateFileW(WP(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    ASSERT_EQ(written, content.size());
    CloseHandle(h);
  }
  // Shares read and write, but the open still fails if a present holder does not share reading. A
  // failed open comes back as text such as "<error 2>", so the comparison in the test fails with
  // the code in its message. At most 4096 bytes are returned, which is ample for the short
  // contents used here.
  std::string Content(const std::string& name) {
    HANDLE h = CreateFileW(WP(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    char buffer[4096];
    DWORD n = 0;
    ReadFile(h, buffer, sizeof(buffer), &n, nullptr);
    CloseHandle(h);
    return std::string(buffer, n);
  }
};

// The last error is checked on success too: an open that found an existing file under
// CREATE_ALWAYS or OPEN_ALWAYS succeeds and still reports ERROR_ALREADY_EXISTS. Callers can tell
// from it whether the file is new.
TEST_F(FileTest, CreateDispositionsAndTheirLastErrors) {
  struct Case {
    const char* name;
    DWORD disposition;
    DWORD access;
    bool exists;
    bool opens;
    DWORD error;
    const char* content_after;  // nullptr: the file must not exist
  } cases[] = {
      {"CREATE_NEW, absent", CREATE_NEW, GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
      {"CREATE_NEW, present", CREATE_NEW, GENERIC_WRITE, true, false, ERROR_FILE_EXISTS, "old"},
      {"CREATE_ALWAYS, absent", CREATE_ALWAYS, GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
      {"CREATE_ALWAYS, present", CREATE_ALWAYS, GENERIC_WRITE, true, true, ERROR_ALREADY_EXISTS, ""},
      {"OPEN_EXISTING, absent", OPEN_EXISTING, GENERIC_READ, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"OPEN_EXISTING, present", OPEN_EXISTING, GENERIC_READ, true, true, ERROR_SUCCESS, "old"},
      {"OPEN_ALWAYS, absent", OPEN_ALWAYS, GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
      {"OPEN_ALWAYS, present", OPEN_ALWAYS, GENERIC_WRITE, true, true, ERROR_ALREADY_EXISTS, "old"},
      {"TRUNCATE_EXISTING, absent", TRUNCATE_EXISTING, GENERIC_WRITE, false, false, ERROR_FILE_NOT_FOUND,
       nullptr},
      {"TRUNCATE_EXISTING, present", TRUNCATE_EXISTING, GENERIC_WRITE, true, true, ERROR_SUCCESS, ""},
      {"TRUNCATE_EXISTING, read only", TRUNCATE_EXISTING, GENERIC_READ, true, false, ERROR_INVALID_PARAMETER,
       "old"},
      {"bad disposition", 9, GENERIC_READ, true, false, ERROR_INVALID_PARAMETER, "old"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name per case, f0 to f11, keeps the file left by one case from deciding the next.
    std::string name = "f" + std::to_string(i++);
    if (c.exists) MakeFile(name, "old");
    // A value that no case expects. Cases with ERROR_SUCCESS pass only if the open itself resets
    // the last error. It is set after MakeFile because that helper makes calls which can change
    // it.
    SetLastError(12345);
    HANDLE h = CreateFileW(WP(name).c_str(), c.access, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    if (h != INVALID_HANDLE_VALUE) {
      // Must come before the content check: this handle has share mode 0, so the open inside
      // Content would be refused while it lives.
      EXPECT_TRUE(CloseHandle(h));
    }
    // An empty string and nullptr differ here. CREATE_ALWAYS over "old" expects "", a file of 0
    // bytes, while OPEN_EXISTING on an absent name expects nullptr, meaning the failed open
    // created nothing.
    if (c.content_after) {
      EXPECT_EQ(Content(name), c.content_after);
    } else {
      EXPECT_FALSE(Exists(P(name)));
    }
  }
  // A missing directory on the way is a path error.
  EXPECT_EQ(CreateFileW(WP("nodir/x").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // The missing part is the directory, not the last name, hence a path error even for a
  // disposition that creates files.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CreateFileW(WP("nodir/x").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // Compare the "OPEN_EXISTING, absent" case above: there the directory exists and the error is
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A directory is not a file.
  EXPECT_EQ(CreateFileW(W(root()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The check runs both ways: the new access must be allowed by the held share mode, and the held
// access by the new share mode. One miss in either direction makes a conflict.
struct ShareCase {
  const char* name;
  DWORD held_access, held_share;
  DWORD new_access, new_share;
  bool conflict;
};
// Example: held write with share read against new read with share read. The holder permits the
// read, but the newcomer does not permit the held write, so it conflicts; adding FILE_SHARE_WRITE
// to the newcomer resolves it. An open with access 0 asks for neither reading, writing nor
// deleting and passes even a holder that shares nothing.
const ShareCase kShareCases[] = {
    {"read/share read vs read/share read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
    {"read/share read vs write", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, true},
    {"write/share read vs read/share read", GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ,
     true},  // the new open does not share the held write access
    {"write/share read vs read/share rw", GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"rw/no sharing vs read/share all", GENERIC_READ | GENERIC_WRITE, 0, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
    {"rw/share rw vs rw/share rw", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
     GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"no sharing vs attribute-only open", GENERIC_READ | GENERIC_WRITE, 0, 0, 0, false},
    {"read/share read vs delete", GENERIC_READ, FILE_SHARE_READ, DELETE, FILE_SHARE_READ, true},
    {"read/share read+delete vs delete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE,
     FILE_SHARE_READ, false},
};

// Opens `name` as the case's second opener while its first holder has it.
void ExpectSecondOpen(const std::u16string& name, const ShareCase& c) {
  // OPEN_EXISTING leaves the content alone, so one file can serve the whole table.
  HANDLE second = CreateFileW(name.c_str(), c.new_access, c.new_share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (c.conflict) {
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    // The exact code matters, since a missing file or a refused permission would also give an
    // invalid handle.
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  } else {
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    // Closed at once, otherwise this handle would take part in the sharing check of the next case.
    CloseHandle(second);
  }
}

// The cases share the file "s", so each must end with no handle open. The holder is opened first
// and closed last, around the second open.
TEST_F(FileTest, ShareModesWithinTheProcess) {
  MakeFile("s", "data");
  for (const auto& c : kShareCases) {
    SCOPED_TRACE(c.name);
    HANDLE held = CreateFileW(WP("s").c_str(), c.held_access, c.held_share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    ExpectSecondOpen(WP("s"), c);
    CloseHandle(held);
  }
  // Once every holder closed, anything goes again; and nothing was truncated
  // by the CREATE_ALWAYS that lost.
  HANDLE held = CreateFileW(WP("s").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The sharing check has to come before the truncation that CREATE_ALWAYS implies. If the file
  // were emptied first, the refused call would still have destroyed the four bytes compared below.
  EXPECT_EQ(CreateFileW(WP("s").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Needed before Content, because this holder shares nothing and would turn the result into an
  // error text.
  CloseHandle(held);
  EXPECT_EQ(Content("s"), "data");
}

// Holds the file open with the given access and share mode until told to go.
ZYL_CHILD(hold_file) {
  // Arguments arrive as text in the order path, access, share mode; the two numbers are in
  // decimal.
  std::u16string name = Utf8ToUtf16Lossy(args.at(0));
  // GENERIC_READ is 0x80000000, or 2147483648 as text, which does not fit a signed 32-bit integer.
  // An unsigned conversion is therefore required.
  DWORD access = static_cast<DWORD>(std::stoul(args.at(1)));
  DWORD share = static_cast<DWORD>(std::stoul(args.at(2)));
  HANDLE h = CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  // Said only after the open has returned, so the parent can take "open" as proof that the share
  // mode is in force. On failure the parent sees the error code in place of "open" and its
  // assertion prints it.
  zyl::test::ChildSay(h == INVALID_HANDLE_VALUE ? "error " + std::to_string(GetLastError()) : "open");
  // The 20 seconds exceed the 10 the parent allows for reading the reply. What is heard is not
  // looked at; after this call the handle is closed.
  zyl::test::ChildHear(std::chrono::milliseconds(20000));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 0;
}

// Same table and same expectations as within one process, so share modes must be visible to other
// processes and not be kept in this process's memory alone.
TEST_F(FileTest, ShareModesAcrossProcesses) {
  MakeFile("x", "shared");
  for (const auto& c : kShareCases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = ChildProcess::Start(
        "hold_file", {P("x"), std::to_string(c.held_access), std::to_string(c.held_share)});
    auto line = child.ReadLine(std::chrono::milliseconds(10000));
    ASSERT_EQ(line.value_or("<none>"), "open");
    ExpectSecondOpen(WP("x"), c);
    child.WriteLine("go");
    // The child must have ended before the next round, which starts a new holder on the same file
    // with other modes. Exit code 0 also shows that it ran to its end.
    EXPECT_EQ(child.Wait(std::chrono::milliseconds(10000)), 0);
  }
}

// A holder that dies without closing must not leave the file locked for good.
TEST_F(FileTest, AKilledHolderReleasesItsShareMode) {
  MakeFile("k", "x");
  // The last argument "0" is the share mode: nothing is shared, so any trace of the hold would
  // block the exclusive open further down.
  ChildProcess child = ChildProcess::Start("hold_file", {P("k"), std::to_string(GENERIC_READ | GENERIC_WRITE), "0"});
  ASSERT_EQ(child.ReadLine(std::chrono::milliseconds(10000)).value_or(""), "open");
  // First proves that the hold is in force from another process. Otherwise the later success would
  // say nothing about its release.
  EXPECT_FALSE(DeleteFileW(WP("k").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Signal 9 cannot be caught, so the child gets no chance to run its CloseHandle. The release has
  // to follow from the end of the process.
  child.Kill(9);
  // The exit code is not checked because a killed child does not end normally. The wait itself
  // matters: the process should be gone before the file is opened again.
  child.Wait(std::chrono::milliseconds(10000));
  HANDLE h = CreateFileW(WP("k").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(WP("k").c_str()));
}

// The steps build on each other through the file pointer and the length, so inserting a call in
// the middle changes the values expected later.
TEST_F(FileTest, SizePointerEndOfFileFlushAndPositionedIo) {
  HANDLE h = CreateFileW(WP("io").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(GetFileSize(h, nullptr), 10u);
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  // Moving by 0 from the end gives the length and leaves the pointer there.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 10u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
  // The pointer stands at 10, so -11 would lead to -1. The move is refused and reports its own
  // error.
  EXPECT_EQ(SetFilePointer(h, -11, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  LONG high = 1;  // 4 GiB + 2: beyond 32 bits, through the high part
  // The target is 0x100000002, or 4294967298. The low half comes back as the return value and the
  // high half through `high`. Moving alone does not lengthen the file.
  EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);
  EXPECT_EQ(high, 1);
  LARGE_INTEGER to{}, now{};
  to.QuadPart = 6;
  ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 6);
  // Cuts at the pointer, which was just set to 6, and leaves "012345".
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 6);

  // Positioned I/O through OVERLAPPED offsets; the pointer follows.
  OVERLAPPED o{};
  o.u.s.Offset = 2;
  char buffer[16] = {};
  // Reads from offset 2 whatever the pointer was. The three bytes are "234" and the pointer ends
  // at 2 + 3 = 5.
  ASSERT_TRUE(ReadFile(h, buffer, 3, &n, &o));
  EXPECT_EQ(std::string(buffer, n), "234");
  EXPECT_EQ(o.InternalHigh, 3u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u);
  o.u.s.Offset = 100;
  // With an OVERLAPPED offset, a read past the end fails with ERROR_HANDLE_EOF. The plain read at
  // the end, tested below, succeeds with 0 bytes, so loops over the two forms need different end
  // conditions.
  EXPECT_FALSE(ReadFile(h, buffer, 3, &n, &o));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  OVERLAPPED at_end{};
  // Both halves set to all ones mean "append", not an actual offset. With the length at 6, "AB"
  // lands at 6 and 7 and gives "012345AB".
  at_end.u.s.Offset = 0xFFFFFFFFu;
  at_end.u.s.OffsetHigh = 0xFFFFFFFFu;
  ASSERT_TRUE(WriteFile(h, "AB", 2, &n, &at_end));
  OVERLAPPED at_one{};
  at_one.u.s.Offset = 1;
  // Overwrites the byte at offset 1 without inserting, so the result is "0x2345AB", still eight
  // bytes long.
  ASSERT_TRUE(WriteFile(h, "x", 1, &n, &at_one));
  ASSERT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(Content("io"), "0x2345AB");

  // A read-only handle may neither write, flush nor cut.
  HANDLE r = CreateFileW(WP("io").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(r, "z", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing needs write access as well, although it changes no content.
  EXPECT_FALSE(FlushFileBuffers(r));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(r));
  // Reading at the end without OVERLAPPED succeeds with 0 bytes.
  SetFilePointer(r, 0, nullptr, FILE_END);
  ASSERT_TRUE(ReadFile(r, buffer, sizeof(buffer), &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(r);
  EXPECT_FALSE(ReadFile(r, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, LastWriteTimeIsSetAndReadBack) {
  MakeFile("t", "abc");
  HANDLE h = CreateFileW(WP("t").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 2024-03-05 14:07:09.042 UTC.
  const ULONGLONG stamp = 133541320290420000ull;
  // FILETIME holds the low 32 bits first. The cast drops the upper half of the stamp and the shift
  // brings it down for the second field.
  FILETIME wanted{static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
  // The null pointers stand for creation and access time, which this call leaves unset.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &wanted));
  FILETIME created{}, accessed{}, written{};
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  EXPECT_EQ(written.dwLowDateTime, wanted.dwLowDateTime);
  EXPECT_EQ(written.dwHighDateTime, wanted.dwHighDateTime);
  // The test did not set the creation time, so it can only check that one is reported.
  EXPECT_NE(created.dwHighDateTime, 0u);
  CloseHandle(h);

  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(WP("t").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, wanted.dwLowDateTime);
  EXPECT_EQ(data.nFileSizeLow, 3u);
  // MakeFile asked for FILE_ATTRIBUTE_NORMAL, yet a newly made file reports ARCHIVE.
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);

  // Writing moves it on.
  h = CreateFileW(WP("t").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD n;
  WriteFile(h, "z", 1, &n, nullptr);
  GetFileTime(h, nullptr, nullptr, &written);
  CloseHandle(h);
  // The halves are joined before comparing, since the low half on its own wraps about every seven
  // minutes and could be smaller in a later time.
  EXPECT_GT((static_cast<ULONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime, stamp);
}

TEST_F(FileTest, AttributesAndReadOnlyFiles) {
  MakeFile("a", "1");
  // Flags set explicitly replace the earlier ones: the next line expects exactly these two,
  // without the ARCHIVE of a new file.
  ASSERT_TRUE(SetFileAttributesW(WP("a").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(WP("a").c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  // Read-only holds for root too.
  EXPECT_EQ(CreateFileW(WP("a").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(WP("a").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // NORMAL clears the read-only flag, and the deletion refused above then goes through.
  ASSERT_TRUE(SetFileAttributesW(WP("a").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(WP("a").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileW(WP("a").c_str()));

  HANDLE t = CreateFileW(WP("temp").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY, nullptr);
  ASSERT_NE(t, INVALID_HANDLE_VALUE);
  CloseHandle(t);
  // TEMPORARY given at creation is kept and joined by ARCHIVE, unlike flags set afterwards, which
  // are read back as given.
  EXPECT_EQ(GetFileAttributesW(WP("temp").c_str()), FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(W(root()).c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(WP("none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(WP("none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(WP("none/x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, SecurityDescriptorOfANewFileBecomesItsMode) {
  // A descriptor without an access list: the product group may use it, the
  // world may not.
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, 1));
  // The list is marked present but is null, which differs from a descriptor that has no list set
  // at all.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, TRUE};
  HANDLE h = CreateFileW(WP("secured").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(P("secured").c_str(), &st), 0);
  // Compared exactly: read and write for owner and group, nothing for others. An ordinary creation
  // mode filtered by a umask of 022 would come out as 0640 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, zyl::platform::ProductGroupId());
}

TEST_F(FileTest, DeleteHonoursShareDeleteAndDeleteOnClose) {
  MakeFile("d", "1");
  EXPECT_FALSE(DeleteFileW(WP("missing").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE h = CreateFileW(WP("d").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // Sharing read is not enough; deletion needs FILE_SHARE_DELETE from the holder.
  EXPECT_FALSE(DeleteFileW(WP("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  h = CreateFileW(WP("d").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                  nullptr);
  EXPECT_TRUE(DeleteFileW(WP("d").c_str()));
  char c = 0;
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));  // the open handle still reads
  EXPECT_EQ(c, '1');
  CloseHandle(h);
  EXPECT_FALSE(Exists(P("d")));

  h = CreateFileW(WP("doc").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The file has a name while the handle is open, and closing that handle removes it without any
  // delete call.
  EXPECT_TRUE(Exists(P("doc")));
  CloseHandle(h);
  EXPECT_FALSE(Exists(P("doc")));
  EXPECT_FALSE(DeleteFileW(W(root()).c_str()));  // a directory
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, MoveAndCopy) {
  MakeFile("m1", "one");
  MakeFile("m2", "two");
  EXPECT_FALSE(MoveFileW(WP("m1").c_str(), WP("m2").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The replace flag turns the refusal above into success; the target takes over the content "one"
  // and the source name disappears.
  ASSERT_TRUE(MoveFileExW(WP("m1").c_str(), WP("m2").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Content("m2"), "one");
  EXPECT_FALSE(Exists(P("m1")));
  EXPECT_FALSE(MoveFileW(WP("m1").c_str(), WP("m3").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE h = CreateFileW(WP("m2").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // Moving takes the old name away, so it needs the same consent from holders as deletion. This
  // holder shares read alone.
  EXPECT_FALSE(MoveFileW(WP("m2").c_str(), WP("m3").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);

  // Copy keeps content and last-write time; fail-if-exists protects.
  HANDLE s = CreateFileW(WP("m2").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME old{0x12345600u, 0x01D00000u};
  SetFileTime(s, nullptr, nullptr, &old);
  CloseHandle(s);
  ASSERT_TRUE(CopyFileW(WP("m2").c_str(), WP("c").c_str(), TRUE));
  EXPECT_EQ(Content("c"), "one");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(WP("c").c_str(), GetFileExInfoStandard, &data);
  // The high half changes about every seven minutes. A copy stamped with the present time would
  // have a larger one, so this half is enough to show that the old time was carried over.
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, old.dwHighDateTime);
  EXPECT_FALSE(CopyFileW(WP("m2").c_str(), WP("c").c_str(), TRUE));
  // An existing target gives ERROR_FILE_EXISTS for a copy, but ERROR_ALREADY_EXISTS for a move.
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  MakeFile("m2", "newer");
  EXPECT_TRUE(CopyFileW(WP("m2").c_str(), WP("c").c_str(), FALSE));
  EXPECT_EQ(Content("c"), "newer");
  EXPECT_FALSE(CopyFileW(WP("none").c_str(), WP("c").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, Directories) {
  ASSERT_TRUE(CreateDirectoryW(WP("dir").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(WP("dir").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(WP("no/dir").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  MakeFile("dir/f", "x");
  EXPECT_FALSE(RemoveDirectoryW(WP("dir").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryW(WP("dir/f").c_str()));
  // The name exists but is a file, which gets its own code, distinct from a missing name.
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  ASSERT_TRUE(DeleteFileW(WP("dir\\f").c_str()));  // backslashes separate too
  EXPECT_TRUE(RemoveDirectoryA(P("dir").c_str()));
  EXPECT_FALSE(RemoveDirectoryW(WP("dir").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, DrivePathsLiveUnderTheInstanceRoot) {
  // The drive's root may or may not be there already. The last error is read only when the
  // creation failed, as the second operand is skipped on success.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  // Created through a lower-case drive letter and used through an upper-case one below, so both
  // must lead to the same folder.
  ASSERT_TRUE(CreateDirectoryW(u"c:\\Data", nullptr));
  HANDLE h = CreateFileW(u"C:\\Data\\file.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  // The drive letter becomes the folder drive_c, while the rest of the path keeps its case and
  // gets forward slashes.
  EXPECT_TRUE(Exists(P("drive_c/Data/file.txt")));
  EXPECT_EQ(GetFileAttributesA("C:/Data/file.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"\\\\?\\C:\\Data\\file.txt"), FILE_ATTRIBUTE_ARCHIVE);

  struct Case {
    const char16_t* name;
    DWORD error;
  } refused[] = {
      {u"\\\\server\\share\\file.txt", ERROR_BAD_NETPATH},
      {u"//server/share/file.txt", ERROR_BAD_NETPATH},
      {u"\\\\?\\UNC\\server\\share\\f", ERROR_BAD_NETPATH},
      {u"1:\\x", ERROR_INVALID_NAME},
      {u"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(zyl::platform::Utf16ToUtf8Lossy(c.name));
    EXPECT_EQ(CreateFileW(c.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
