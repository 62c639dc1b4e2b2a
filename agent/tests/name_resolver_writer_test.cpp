// The agent's writes into the computer-name resolver block, read back
// through a second view of the block as another process would.
#include "agent/name_resolver_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ipc/shm_str_hash.h"
#include "platform/base/errors.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

// Checks the resolver block by writing through one object and reading through another opened on
// the same named block. The writer must be opened first, because the fixture expects the reader to
// find the block already there. Tests then compare return codes with what the reader's own lookup
// and count show.
class NameResolverWriterTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(writer_.open(), 0u);
    ASSERT_EQ(reader_.createHashTable(kNameResolverBlock, CShmNameResolverWriter::kCapacity),
              DWORD{ERROR_ALREADY_EXISTS});
  }
  // What a reader finds under `key`, or -1.
  long long Read(const WCHAR* key) {
    // The lock is held until the value has been copied out, since `FindValue` returns a pointer
    // into the shared table. Widening to long long keeps -1 apart from every DWORD.
    CShmTableLock lock(reader_);
    const DWORD* value = reader_.FindValue(key);
    return value ? static_cast<long long>(*value) : -1;
  }

  CShmNameResolverWriter writer_;
  CShmStrHash<WCHAR, 64, DWORD> reader_;
};

TEST_F(NameResolverWriterTest, EntriesAreUpperCasedCutAndUpdated) {
  const std::u16string long_name(80, u'x');
  EXPECT_EQ(writer_.setEntry(u"pca", 0x0500A8C0u), S_OK);
  EXPECT_EQ(writer_.setEntry(long_name.c_str(), 7), S_OK);
  EXPECT_EQ(Read(u"PCA"), 0x0500A8C0);
  // The 80 characters are cut to 63, which with the terminator fill the table's 64-character key.
  EXPECT_EQ(Read(std::u16string(63, u'X').c_str()), 7);
  EXPECT_EQ(writer_.setEntry(u"PCA", 0x0600A8C0u), S_OK);
  EXPECT_EQ(Read(u"PCA"), 0x0600A8C0);
  // `pca` and `PCA` share one entry, so only it and the long name count.
  EXPECT_EQ(reader_.GetCount(), 2);

  EXPECT_EQ(writer_.removeEntry(u"Pca"), S_OK);
  EXPECT_EQ(Read(u"PCA"), -1);
  EXPECT_EQ(writer_.removeEntry(u"PCA"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(writer_.setEntry(u"", 1), E_INVALIDARG);
  EXPECT_EQ(writer_.clear(), S_OK);
  EXPECT_EQ(reader_.GetCount(), 0);
}

TEST_F(NameResolverWriterTest, AFullBlockRefusesANewName) {
  // The two letters come from `i % 26` and `i / 26`, so names don't repeat: 0 gives PCAA, 1 gives
  // PCBA, 27 gives PCBB.
  for (int i = 0; i < CShmNameResolverWriter::kCapacity; ++i)
    ASSERT_EQ(
        writer_.setEntry(
            (u"PC" + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'A' + i / 26)).c_str(),
            static_cast<DWORD>(i)),
        S_OK);
  EXPECT_EQ(writer_.setEntry(u"ONEMORE", 1), E_FAIL);
  EXPECT_EQ(writer_.setEntry(u"PCAA", 99), S_OK) << "a known name is still updated";
  EXPECT_EQ(Read(u"PCAA"), 99);
}

}  // namespace
}  // namespace zyl::agent
