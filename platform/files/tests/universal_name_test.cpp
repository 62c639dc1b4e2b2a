// The universal name of a path on a network mount, from mount tables
// written as /proc/self/mountinfo writes them, and the API over the
// process's own table.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/base/errors.h"
#include "platform/files/universal_name.h"

namespace {

// The doubled backslash leaves \040 in the text, an escape still to be decoded. The first two
// lines carry a shared: field before the dash; the others have none, so their dash directly
// follows the options. /mnt/plantx has /mnt/plant as a plain string prefix.
constexpr const char* kMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /mnt/plant rw shared:5 - cifs //FILESRV/Projects rw,vers=3.0\n"
    "31 30 0:41 / /mnt/plant/inner rw - ext4 /dev/sdb1 rw\n"
    "32 22 0:42 / /srv/nfs\\040data rw - nfs4 nas1:/export/dcf rw\n"
    "33 22 0:43 / /srv/v6 rw - nfs [fd00::5]:/vol rw\n"
    "34 22 0:44 / /mnt/bad rw - cifs nonsense rw\n"
    "garbage line\n"
    "35 22 0:45 / /mnt/plantx rw - tmpfs tmpfs rw\n";

TEST(UniversalNameTest, MountTableCases) {
  const struct {
    const char* name;
    const char* path;
    // nullopt stands for two outcomes: the deciding mount is not a network one, or its source
    // yields no server.
    std::optional<std::u16string> expected;
  } cases[] = {
      {"file on a CIFS share", "/mnt/plant/PRJ/a.dcf", u"\\\\FILESRV\\Projects\\PRJ\\a.dcf"},
      {"the mount point itself", "/mnt/plant", u"\\\\FILESRV\\Projects"},
      {"local mount inside the share wins", "/mnt/plant/inner/x", std::nullopt},
      {"NFS with an escaped space", "/srv/nfs data/PRJ", u"\\\\nas1\\export\\dcf\\PRJ"},
      {"NFS on an IPv6 server", "/srv/v6/p", u"\\\\fd00::5\\vol\\p"},
      {"CIFS source naming no server", "/mnt/bad/p", std::nullopt},
      {"name that only begins like a mount", "/mnt/plantx/p", std::nullopt},
      {"local disk", "/home/p", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zyl::platform::UniversalNameFromMountInfo(kMounts, c.path), c.expected) << c.name;
}

// The first call reads the real table, so it holds only where / itself is not a network mount. No
// call here gets as far as the size check, so size stays 0.
TEST(UniversalNameTest, ApiAnswersForThisProcess) {
  DWORD size = 0;
  EXPECT_EQ(WNetGetUniversalNameW(u"/", UNIVERSAL_NAME_INFO_LEVEL, nullptr, &size), ERROR_NOT_CONNECTED);
  EXPECT_EQ(WNetGetUniversalNameW(u"relative/p", UNIVERSAL_NAME_INFO_LEVEL, nullptr, &size), ERROR_BAD_DEVICE);
  // The level is checked before the path and the table, so this answer does not depend on the
  // machine's mounts.
  EXPECT_EQ(WNetGetUniversalNameW(u"/", REMOTE_NAME_INFO_LEVEL, nullptr, &size), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(WNetGetUniversalNameW(nullptr, UNIVERSAL_NAME_INFO_LEVEL, nullptr, &size), ERROR_INVALID_PARAMETER);
}

}  // namespace
