// The computer-name cache as the agent writes it: keys compared after
// upper-casing the asked name, the lowest slot for an address, and a block
// whose header and keys do not keep to the layout.
#include "monitor/plonder/resolver_block.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/plonder/tests/shm_table_writer.h"
#include "tests/support/instance_fixture.h"

namespace {

using plonder::CShmNameResolver;
using plonder::test::NameResolverWriter;

constexpr HRESULT kBlockNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

class ResolverBlockTest : public zyl::test::InstanceTest {};

TEST_F(ResolverBlockTest, NamesAreFoundByTheirUpperCaseKeys) {
  NameResolverWriter agent;
  ASSERT_TRUE(agent.ok());
  agent.PutAddress(0, u"STATION9", 0x0900000A);
  agent.PutAddress(7, u"station8", 0x0800000A);  // written against the rule
  agent.PutAddress(255, u"LASTSLOT", 0xFF00000A);
  agent.PutAddress(3, u"GHOST", 0);  // known without an address
  agent.PutAddress(4, u"GONE", 0x0400000A);
  agent.Free(4);
  const CShmNameResolver cache;
  struct Case {
    const char16_t* name;
    HRESULT result;
    DWORD address;
  } cases[] = {
      {u"station9", S_OK, 0x0900000A},
      {u"Station9", S_OK, 0x0900000A},
      {u"STATION9", S_OK, 0x0900000A},
      {u"station8", kBlockNotFound, 0},
      {u"STATION8", kBlockNotFound, 0},
      {u"lastslot", S_OK, 0xFF00000A},
      {u"GHOST", S_OK, 0},
      {u"GONE", kBlockNotFound, 0},
      {u"", kBlockNotFound, 0},
      {u"STATION", kBlockNotFound, 0},
  };
  for (const Case& c : cases) {
    DWORD address = 0xDEADBEEF;
    EXPECT_EQ(cache.lookUp(c.name, &address), c.result) << std::string(c.name, c.name + 8);
    EXPECT_EQ(address, c.address);
  }
}

TEST_F(ResolverBlockTest, AnAddressGivesTheNameInTheLowestSlot) {
  NameResolverWriter agent;
  ASSERT_TRUE(agent.ok());
  agent.PutAddress(9, u"BETA", 0x0900000A);
  agent.PutAddress(2, u"ALPHA", 0x0900000A);
  agent.PutAddress(5, u"GAMMA", 0x0500000A);
  const CShmNameResolver cache;
  std::u16string name;
  ASSERT_TRUE(cache.findName(0x0900000A, &name));
  EXPECT_EQ(name, u"ALPHA");
  agent.Free(2);
  ASSERT_TRUE(cache.findName(0x0900000A, &name));
  EXPECT_EQ(name, u"BETA");
  EXPECT_FALSE(cache.findName(0x0700000A, &name));
}

// Any process of the group may write the block: a capacity word beyond the
// room and keys that fill their field without a terminator are read within
// the block (the sanitizer build sees any read beyond it). A capacity word
// that is negative as the header's signed count hides every slot, a smaller
// one the slots above it.
TEST_F(ResolverBlockTest, AHostileHeaderAndUnterminatedKeysStayInsideTheBlock) {
  NameResolverWriter agent;
  ASSERT_TRUE(agent.ok());
  const std::u16string full(64, u'X');
  agent.PutAddress(1, full, 0x0100000A);
  agent.PutAddress(255, u"EDGE", 0x0200000A);
  const CShmNameResolver cache;
  const struct {
    const char* name;
    DWORD capacity_word;
    bool last_slot_read;
  } cases[] = {
      {"beyond the room", 0x7FFFFFFF, true},
      {"all ones", 0xFFFFFFFF, false},
      {"smaller", 100, false},
      {"the agent's own", 256, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.SetCapacityWord(c.capacity_word);
    DWORD address = 0;
    EXPECT_EQ(cache.lookUp(std::u16string(63, u'X'), &address), kBlockNotFound);
    EXPECT_EQ(cache.lookUp(full, &address), kBlockNotFound);
    std::u16string name;
    EXPECT_FALSE(cache.findName(0x0100000A, &name));
    EXPECT_FALSE(cache.findName(0x0300000A, &name));
    EXPECT_EQ(cache.lookUp(u"edge", &address), c.last_slot_read ? S_OK : kBlockNotFound);
    EXPECT_EQ(address, c.last_slot_read ? 0x0200000Au : 0u);
    EXPECT_EQ(cache.findName(0x0200000A, &name), c.last_slot_read);
  }
}

TEST_F(ResolverBlockTest, ABlockThatNoOneWroteFindsNothing) {
  const CShmNameResolver cache;
  DWORD address = 1;
  EXPECT_EQ(cache.lookUp(u"ANY", &address), kBlockNotFound);
  EXPECT_EQ(address, 0u);
  std::u16string name;
  EXPECT_FALSE(cache.findName(0, &name)) << "free slots hold address 0 and are skipped";
}

}  // namespace
