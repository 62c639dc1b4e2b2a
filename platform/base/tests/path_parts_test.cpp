/*
 * Checks how a path is split into drive, directory, name and extension and how such parts are
 * joined again. Tables cover the successful cases in wide text, and separate calls cover the
 * narrow variants. The failure checks expect an error code and, where a buffer is too short,
 * emptied output.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/base/path_parts.h"

// The directory runs through the last slash of either kind and the extension starts at the last
// dot after it: "a.b.c" splits into "a.b" and ".c", while the dot in "a/b.d/c" stays in the
// directory. A network prefix has no drive and goes to the directory.
TEST(PathPartsTest, SplitTable) {
  struct Case {
    const WCHAR* path;
    std::u16string drive, dir, fname, ext;
  } cases[] = {
      {u"C:\\data\\a.b.c", u"C:", u"\\data\\", u"a.b", u".c"},
      {u"\\\\HOST\\SHARE\\dir\\file.txt", u"", u"\\\\HOST\\SHARE\\dir\\", u"file", u".txt"},
      {u"\\\\HOST\\SHARE", u"", u"\\\\HOST\\", u"SHARE", u""},
      {u"file", u"", u"", u"file", u""},
      {u"file.", u"", u"", u"file", u"."},
      {u".profile", u"", u"", u"", u".profile"},
      {u"C:", u"C:", u"", u"", u""},
      {u"C:name.ext", u"C:", u"", u"name", u".ext"},
      {u"a/b.d/c", u"", u"a/b.d/", u"c", u""},
      {u"", u"", u"", u"", u""},
  };
  for (const auto& c : cases) {
    WCHAR drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
    ASSERT_EQ(_wsplitpath_s(c.path, drive, _MAX_DRIVE, dir, _MAX_DIR, fname, _MAX_FNAME, ext, _MAX_EXT), 0);
    EXPECT_EQ(std::u16string(drive), c.drive);
    EXPECT_EQ(std::u16string(dir), c.dir);
    EXPECT_EQ(std::u16string(fname), c.fname);
    EXPECT_EQ(std::u16string(ext), c.ext);
  }
}

TEST(PathPartsTest, SplitErrors) {
  WCHAR dir[4] = u"xx", fname[16] = u"yy";
  // The directory "\long\" needs 6 units and a terminator but has room for 4. The name would have
  // fitted, yet it is cleared too.
  EXPECT_EQ(_wsplitpath_s(u"\\long\\name.txt", nullptr, 0, dir, 4, fname, 16, nullptr, 0), ERANGE);
  EXPECT_EQ(dir[0], 0);
  EXPECT_EQ(fname[0], 0) << "every part emptied";
  // A part that is not wanted takes a null buffer and size 0 together; null with size 3 is
  // refused.
  EXPECT_EQ(_wsplitpath_s(u"a", nullptr, 3, dir, 4, nullptr, 0, nullptr, 0), EINVAL);
  EXPECT_EQ(_wsplitpath_s(nullptr, nullptr, 0, dir, 4, nullptr, 0, nullptr, 0), EINVAL);
  char ndrive[3], nfname[8];
  EXPECT_EQ(_splitpath_s("D:x.y", ndrive, 3, nullptr, 0, nfname, 8, nullptr, 0), 0);
  EXPECT_STREQ(ndrive, "D:");
  EXPECT_STREQ(nfname, "x");
}

// Joining supplies what is missing: a colon after the drive, a backslash after the directory and a
// dot before the extension. Separators already there, including "/", are kept, and null or empty
// parts add nothing.
TEST(PathPartsTest, MakeTable) {
  struct Case {
    const WCHAR *drive, *dir, *fname, *ext;
    std::u16string path;
  } cases[] = {
      {u"C:", u"\\data\\", u"a.b", u".x", u"C:\\data\\a.b.x"},
      {u"C", u"\\data", u"a", u"x", u"C:\\data\\a.x"},
      {nullptr, u"\\\\HOST\\SHARE\\", u"f", u"", u"\\\\HOST\\SHARE\\f"},
      {u"", nullptr, u"name", nullptr, u"name"},
      {nullptr, u"dir/", nullptr, u".e", u"dir/.e"},
  };
  for (const auto& c : cases) {
    WCHAR path[_MAX_PATH];
    ASSERT_EQ(_wmakepath_s(path, _MAX_PATH, c.drive, c.dir, c.fname, c.ext), 0);
    EXPECT_EQ(std::u16string(path), c.path);
  }
  WCHAR small[5];
  // "C:\d\f" takes 6 units plus the terminator, more than the 5 available.
  EXPECT_EQ(_wmakepath_s(small, 5, u"C:", u"\\d\\", u"f", nullptr), ERANGE);
  EXPECT_EQ(small[0], 0);
  char narrow[16];
  EXPECT_EQ(_makepath_s(narrow, 16, "c", "x", "y", "z"), 0);
  EXPECT_STREQ(narrow, "c:x\\y.z");
}
