// The IPv4 address table: the size protocol, the loopback row, and changes of
// the computer's addresses seen at the next question.
#include "platform/net/ip_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace {

// The first call, with no buffer, only stores the needed byte count in size; the second fills a
// buffer of that length. The rows are copied into the returned vector, so nothing points into the
// buffer once it is gone.
std::vector<MIB_IPADDRROW> ReadTable(BOOL order) {
  ULONG size = 0;
  EXPECT_EQ(GetIpAddrTable(nullptr, &size, order), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
  EXPECT_EQ(GetIpAddrTable(table, &size, order), static_cast<DWORD>(ERROR_SUCCESS));
  return {table->table, table->table + table->dwNumEntries};
}

TEST(IpAddrTable, NeedsASizeAndReportsTheNeededOne) {
  EXPECT_EQ(GetIpAddrTable(nullptr, nullptr, FALSE), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Four bytes are claimed although small is larger, so the call has to go by the stated size; it
  // must refuse and raise size to at least one whole table.
  ULONG size = 4;
  MIB_IPADDRTABLE small{};
  EXPECT_EQ(GetIpAddrTable(&small, &size, FALSE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GE(size, sizeof(MIB_IPADDRTABLE));
}

TEST(IpAddrTable, HoldsTheLoopbackAddressWithItsMask) {
  // dwAddr and dwMask hold network byte order, hence htonl on both expected values.
  const DWORD loopback = htonl(INADDR_LOOPBACK);
  bool found = false;
  for (const MIB_IPADDRROW& row : ReadTable(FALSE)) {
    if (row.dwAddr != loopback) continue;
    found = true;
    EXPECT_EQ(row.dwMask, htonl(0xFF000000u));
    EXPECT_NE(row.dwIndex, 0u);
  }
  EXPECT_TRUE(found);
}

bool HasAddress(const char* dotted) {
  const DWORD address = inet_addr(dotted);
  for (const MIB_IPADDRROW& row : ReadTable(FALSE))
    if (row.dwAddr == address) return true;
  return false;
}

// Inside a test host: asks for the table after each change of the host's
// addresses and links (made with `ip`) and says what it found.
ZYL_CHILD(ip_table_follows_changes) {
  const struct {
    const char* command;  // empty: none, the table is asked for twice
    const char* address;
    bool present;
  } steps[] = {
      {"", "10.213.0.77", false},
      {"ip addr add 10.213.0.77/24 dev eth0", "10.213.0.77", true},
      {"", "10.213.0.77", true},
      {"ip addr del 10.213.0.77/24 dev eth0", "10.213.0.77", false},
      {"ip link set lo down", "127.0.0.1", false},
      {"ip link set lo up", "127.0.0.1", true},
  };
  for (const auto& step : steps) {
    if (step.command[0] != 0 && std::system(step.command) != 0) {
      zyl::test::ChildSay(std::string("failed: ") + step.command);
      return 2;
    }
    // Asked right after the command with no retry, so a table that lags behind a change fails
    // here; exit code 3 sets this apart from a failed command, code 2.
    if (HasAddress(step.address) != step.present) {
      zyl::test::ChildSay(std::string("after '") + step.command + "' " + step.address +
                          (step.present ? " missing" : " still listed"));
      return 3;
    }
  }
  zyl::test::ChildSay("ok");
  return 0;
}

TEST(IpAddrTable, AChangeOfTheAddressesIsSeenAtTheNextQuestion) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  zyl::test::ChildProcess child = net.StartChild(0, "ip_table_follows_changes");
  const auto line = child.ReadLine(std::chrono::seconds(30));
  EXPECT_EQ(line.value_or("<no answer>"), "ok");
  EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
}

TEST(IpAddrTable, OrderSortsByAddress) {
  const auto rows = ReadTable(TRUE);
  for (size_t k = 1; k < rows.size(); ++k) EXPECT_LE(rows[k - 1].dwAddr, rows[k].dwAddr);
}

}  // namespace
