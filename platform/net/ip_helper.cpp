#include "platform/net/ip_helper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <vector>

#include "platform/base/errors.h"

DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, PULONG size, BOOL order) {
  if (!size) return ERROR_INVALID_PARAMETER;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ERROR_NOT_SUPPORTED;
  std::vector<MIB_IPADDRROW> rows;
  std::set<unsigned> seen_interfaces;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    MIB_IPADDRROW row{};
    row.dwAddr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    row.dwIndex = if_nametoindex(a->ifa_name);
    if (a->ifa_netmask) {
      row.dwMask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    }
    if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr) {
      row.dwBCastAddr = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr;
    }
    row.dwReasmSize = 65535;
    row.wType = seen_interfaces.insert(row.dwIndex).second ? MIB_IPADDR_PRIMARY : 0;
    rows.push_back(row);
  }
  freeifaddrs(list);
  if (order) {
    std::stable_sort(rows.begin(), rows.end(), [](const MIB_IPADDRROW& a, const MIB_IPADDRROW& b) {
      return a.dwAddr < b.dwAddr;
    });
  }
  const size_t needed =
      offsetof(MIB_IPADDRTABLE, table) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_IPADDRROW);
  if (!table || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  std::copy(rows.begin(), rows.end(), table->table);
  return ERROR_SUCCESS;
}
