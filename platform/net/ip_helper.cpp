#include "platform/net/ip_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/errors.h"

namespace {

// The rows from the kernel's interface list, unsorted; false when it cannot
// be read.
bool ReadRows(std::vector<MIB_IPADDRROW>* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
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
  *out = std::move(rows);
  return true;
}

// The rows as last read, kept while the kernel reports no change of a link or
// of an IPv4 address: a routing socket of the process, subscribed to those
// changes before the rows are read, is looked at (without waiting) at each
// question; any message on it, or a lost one, means the rows are read again.
// The kernel queues its reports before the change that causes them returns,
// so a change that a process has made is seen at its next question.
// The socket belongs to the network namespace that it was made in and to
// the process that made it (a forked child shares the parent's queue): in
// another namespace or process the kept rows are dropped and a socket of
// its own made.
class KeptRows {
 public:
  bool Get(std::vector<MIB_IPADDRROW>* rows) {
    std::lock_guard<std::mutex> guard(lock_);
    struct stat ns;
    const bool ns_known = stat("/proc/thread-self/ns/net", &ns) == 0;
    if (!ns_known || ns.st_ino != ns_ino_ || ns.st_dev != ns_dev_ || getpid() != pid_) {
      Reset();
      if (ns_known) Subscribe(ns);
    }
    if (valid_ && !Changed()) {
      *rows = rows_;
      return true;
    }
    valid_ = false;
    if (!ReadRows(rows)) return false;
    if (fd_ >= 0) {
      rows_ = *rows;
      valid_ = true;
    }
    return true;
  }

 private:
  void Reset() {
    if (fd_ >= 0 && pid_ == getpid()) close(fd_);
    fd_ = -1;  // a forked child leaves the parent's socket to it
    valid_ = false;
    rows_.clear();
    ns_ino_ = 0;
    ns_dev_ = 0;
    pid_ = 0;
  }
  void Subscribe(const struct stat& ns) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return;
    }
    fd_ = fd;
    ns_ino_ = ns.st_ino;
    ns_dev_ = ns.st_dev;
    pid_ = getpid();
  }
  // Takes every queued report; true when there was one or one was lost.
  bool Changed() {
    bool changed = false;
    char buffer[8192];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
      return true;  // ENOBUFS (reports lost) or anything else
    }
  }

  std::mutex lock_;
  int fd_ = -1;
  pid_t pid_ = 0;
  ino_t ns_ino_ = 0;
  dev_t ns_dev_ = 0;
  bool valid_ = false;
  std::vector<MIB_IPADDRROW> rows_;
};

}  // namespace

DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, PULONG size, BOOL order) {
  if (!size) return ERROR_INVALID_PARAMETER;
  static KeptRows* kept = new KeptRows;  // never destroyed: used until the process ends
  std::vector<MIB_IPADDRROW> rows;
  if (!kept->Get(&rows)) return ERROR_NOT_SUPPORTED;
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
