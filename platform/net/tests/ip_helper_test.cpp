// The IPv4 address table: the size protocol and the loopback row.
#include "platform/net/ip_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/base/errors.h"

namespace {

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
  ULONG size = 4;
  MIB_IPADDRTABLE small{};
  EXPECT_EQ(GetIpAddrTable(&small, &size, FALSE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GE(size, sizeof(MIB_IPADDRTABLE));
}

TEST(IpAddrTable, HoldsTheLoopbackAddressWithItsMask) {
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

TEST(IpAddrTable, OrderSortsByAddress) {
  const auto rows = ReadTable(TRUE);
  for (size_t k = 1; k < rows.size(); ++k) EXPECT_LE(rows[k - 1].dwAddr, rows[k].dwAddr);
}

}  // namespace
