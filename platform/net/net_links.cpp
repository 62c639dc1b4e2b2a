/*
 * Lists the network links in two independent ways, turns hardware addresses into text and ids, and
 * switches a link on or off. The rtnetlink side runs through RouteSocket: Exchange sends one
 * request and passes the answers to a callback, which unpacks them with ForEachAttribute.
 * ReadNetlinkAdapters makes three such exchanges over one socket, links first, because addresses
 * and routes are attached by interface index to links already collected. The sysfs side reads
 * small text files and symbolic links, one directory per link. Nothing is remembered between
 * calls.
 */
#include "platform/net/net_links.h"

#include <dirent.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "platform/base/errors.h"
#include "platform/net/system_root.h"

namespace zyl::platform {
namespace {

// One rtnetlink socket for one request; closed with the object.
class RouteSocket {
 public:
  RouteSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    sockaddr_nl local{};
    // nl_pid stays 0, so the kernel picks a free port id for this socket and several can be open
    // in one process.
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(fd_);
      // With -1 here ok() reports the failure and the destructor does not close the number a
      // second time.
      fd_ = -1;
    }
  }
  ~RouteSocket() {
    if (fd_ >= 0) close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends one request (header + payload) and hands every answer message to
  // `each` until the dump ends or the acknowledgement comes. Returns 0 or
  // the errno value of the failure.
  int Exchange(uint16_t type, uint16_t flags, const void* payload, size_t payload_size,
               const std::function<void(const nlmsghdr*)>& each) {
    struct {
      nlmsghdr header;
      char payload[256];
    } request{};
    // The payload is copied into a fixed 256-byte field, so a larger one must be refused before
    // the memcpy.
    if (payload_size > sizeof(request.payload)) return EINVAL;
    // The length covers the header and the payload without the unused rest of the buffer: a
    // 16-byte ifinfomsg gives 16 + 16 = 32.
    request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload_size));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    // A new number for each request lets the loop below tell its own answers from those of an
    // earlier exchange on the same socket.
    request.header.nlmsg_seq = ++sequence_;
    std::memcpy(request.payload, payload, payload_size);
    // The zero nl_pid in this address stands for the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0)
      return errno;
    // Each recv overwrites this buffer, so the pointers given to the callback hold only during
    // that call; what must last has to be copied, as Bytes and Text do.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // One datagram can carry many messages. NLMSG_NEXT lowers this count as it advances, and
      // NLMSG_OK stops at a header that does not fit into what is left.
      unsigned int length = static_cast<unsigned int>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
           h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_seq != sequence_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
          // The kernel reports errors as negative errno values, so -EPERM comes back as EPERM. An
          // acknowledgement is the same message with error 0 and ends the exchange with success.
          return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        each(h);
        // A message without the multipart flag is the whole answer. No NLMSG_DONE follows it, and
        // another recv would block.
        if (!(h->nlmsg_flags & NLM_F_MULTI)) return 0;
      }
    }
  }

 private:
  int fd_;
  uint32_t sequence_ = 0;
};

// Calls `each`(type, data, length) for every attribute in [start, start+length).
template <typename Each>
void ForEachAttribute(const rtattr* start, int length, Each each) {
  // RTA_NEXT reduces length by the padded size of each attribute, and RTA_OK ends the walk at one
  // that would reach past the end.
  for (const rtattr* a = start; RTA_OK(a, length); a = RTA_NEXT(a, length))
    each(a->rta_type, RTA_DATA(a), static_cast<size_t>(RTA_PAYLOAD(a)));
}

std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

std::string Text(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  // Kernel strings usually carry their terminating zero within the attribute. strnlen drops it,
  // and still stops at size when there is none.
  return std::string(p, strnlen(p, size));
}

// The link's kind and, for a bond port, its original address (the slave
// data of other kinds of ports use the same attribute numbers for other
// things).
void ReadLinkInfo(const void* data, size_t size, NetAdapter* adapter) {
  std::string slave_kind;
  // The port data is only noted in the first pass and decoded after it, because its meaning
  // depends on the port kind, which may come later in the list. The pointer leads into the receive
  // buffer and is used before this function returns.
  const void* slave_data = nullptr;
  size_t slave_size = 0;
  ForEachAttribute(static_cast<const rtattr*>(data), static_cast<int>(size),
                   [&](unsigned short type, const void* value, size_t length) {
                     if (type == IFLA_INFO_KIND) adapter->kind = Text(value, length);
                     if (type == IFLA_INFO_SLAVE_KIND) slave_kind = Text(value, length);
                     if (type == IFLA_INFO_SLAVE_DATA) {
                       slave_data = value;
                       slave_size = length;
                     }
                   });
  if (slave_kind != "bond" || !slave_data) return;
  ForEachAttribute(static_cast<const rtattr*>(slave_data), static_cast<int>(slave_size),
                   [&](unsigned short type, const void* bytes, size_t count) {
                     if (type == IFLA_BOND_SLAVE_PERM_HWADDR) adapter->permanent_address = Bytes(bytes, count);
                   });
}

// Zero has a case of its own because SetLinkAdminState passes the result of Exchange straight
// through, success included.
DWORD ErrnoToWin32(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENODEV: return ERROR_NOT_FOUND;
    default: return ErrorFromErrno(error);
  }
}

// Gives the mask in network byte order on a little-endian machine. Prefix 20 makes host
// 0xFFFFF000, and the byte swap turns it into 0x00F0FFFF, which lies in memory as FF FF F0 00.
// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t PrefixToMask(unsigned prefix) {
  const uint32_t host = prefix == 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
  return ((host & 0xFF) << 24) | ((host & 0xFF00) << 8) | ((host >> 8) & 0xFF00) | (host >> 24);
}

// 64-bit FNV-1a with the starting value chosen by the caller, so that one text can give two
// different hashes.
uint64_t Fnv1a(const std::string& data, uint64_t seed) {
  uint64_t hash = seed;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Returns the last path component of a symbolic link's target, so a target ending in
// "/drivers/e1000e" gives "e1000e". A path that is missing or is no link gives an empty string,
// which the callers take as "none".
std::string LinkTarget(const std::string& path) {
  char target[4096];
  // readlink does not terminate the text, so one byte is held back for the zero written below.
  const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return {};
  target[n] = 0;
  const char* slash = std::strrchr(target, '/');
  return slash ? slash + 1 : target;
}

}  // namespace

DWORD ReadNetlinkAdapters(std::vector<NetAdapter>* adapters) {
  if (!adapters) return ERROR_INVALID_PARAMETER;
  RouteSocket route;
  if (!route.ok()) return ErrnoToWin32(errno);
  std::map<int, NetAdapter> links;

  ifinfomsg link_request{};
  link_request.ifi_family = AF_UNSPEC;
  int error = route.Exchange(RTM_GETLINK, NLM_F_DUMP, &link_request, sizeof(link_request),
                             [&](const nlmsghdr* h) {
    // Type and length are checked before the payload is read as an ifinfomsg; the address and
    // route callbacks do the same with their structures.
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    NetAdapter adapter;
    adapter.index = info->ifi_index;
    adapter.type = info->ifi_type;
    adapter.flags = info->ifi_flags;
    ForEachAttribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(h)),
                     [&](unsigned short type, const void* value, size_t length) {
      switch (type) {
        case IFLA_IFNAME: adapter.name = Text(value, length); break;
        case IFLA_ADDRESS: adapter.address = Bytes(value, length); break;
        case IFLA_OPERSTATE:
          if (length >= 1) adapter.operstate = *static_cast<const uint8_t*>(value);
          break;
        case IFLA_MASTER:
          // The value is copied out with memcpy after a length check, so a short attribute leaves
          // the default in place.
          if (length >= 4) std::memcpy(&adapter.master, value, 4);
          break;
        case IFLA_LINKINFO: ReadLinkInfo(value, length, &adapter); break;
        case IFLA_CARRIER_CHANGES:
          if (length >= 4) std::memcpy(&adapter.carrier_changes, value, 4);
          break;
        default: break;
      }
    });
    // This has to wait until all attributes are read, since the bond port's original address and
    // the current address may come in either order.
    if (adapter.permanent_address.empty()) adapter.permanent_address = adapter.address;
    links[adapter.index] = std::move(adapter);
  });
  if (error) return ErrnoToWin32(error);

  ifaddrmsg address_request{};
  address_request.ifa_family = AF_INET;
  error = route.Exchange(RTM_GETADDR, NLM_F_DUMP, &address_request, sizeof(address_request),
                         [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // An address whose link was not in the first dump, such as one of an interface created since,
    // is dropped.
    auto link = links.find(static_cast<int>(info->ifa_index));
    if (info->ifa_family != AF_INET || link == links.end()) return;
    // ifa_flags has room for only 8 bits, so it serves as the starting value, which IFA_FLAGS
    // replaces when present.
    uint32_t local = 0, address = 0, flags = info->ifa_flags;
    bool have_local = false, have_address = false;
    ForEachAttribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(h)),
                     [&](unsigned short type, const void* value, size_t length) {
      if (length < 4) return;
      if (type == IFA_LOCAL) have_local = (std::memcpy(&local, value, 4), true);
      if (type == IFA_ADDRESS) have_address = (std::memcpy(&address, value, 4), true);
      if (type == IFA_FLAGS) std::memcpy(&flags, value, 4);  // the full set
    });
    if (!have_local && !have_address) return;
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the
    // local one wins when both are given.
    link->second.ipv4.push_back(
        {have_local ? local : address, PrefixToMask(info->ifa_prefixlen), flags});
  });
  if (error) return ErrnoToWin32(error);

  rtmsg route_request{};
  route_request.rtm_family = AF_INET;
  error = route.Exchange(RTM_GETROUTE, NLM_F_DUMP, &route_request, sizeof(route_request),
                         [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 marks a default route. Other unicast routes, and blackhole or
    // unreachable defaults, are passed over.
    if (info->rtm_family != AF_INET || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;
    // rtm_table is a single byte and cannot hold larger table numbers; RTA_TABLE carries the full
    // number and replaces it.
    uint32_t table = info->rtm_table, gateway = 0, oif = 0;
    ForEachAttribute(RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(h)),
                     [&](unsigned short type, const void* value, size_t length) {
      if (length < 4) return;
      if (type == RTA_TABLE) std::memcpy(&table, value, 4);
      if (type == RTA_GATEWAY) std::memcpy(&gateway, value, 4);
      if (type == RTA_OIF) std::memcpy(&oif, value, 4);
    });
    auto link = links.find(static_cast<int>(oif));
    // A gateway already set is kept, so the first match in the order of the kernel's answer wins.
    // A route without an output interface leaves oif at 0, which matches no link.
    if (table != RT_TABLE_MAIN || gateway == 0 || link == links.end() || link->second.gateway) return;
    link->second.gateway = gateway;
  });
  if (error) return ErrnoToWin32(error);

  // The caller's vector is touched only after all three exchanges succeeded, so an error leaves
  // its old content. Walking the map yields the links in ascending index order.
  adapters->clear();
  for (auto& entry : links) adapters->push_back(std::move(entry.second));
  return ERROR_SUCCESS;
}

std::vector<SystemLink> ReadSystemLinks() {
  std::vector<SystemLink> links;
  const std::string base = SystemPath("/sys/class/net");
  DIR* dir = opendir(base.c_str());
  if (!dir) return links;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string at = "/sys/class/net/" + name;
    SystemLink link;
    link.name = name;
    link.index = std::atoi(ReadSystemLine(at + "/ifindex").c_str());
    // atoi gives 0 for text that is no number, so an entry without a readable index is skipped
    // here.
    if (link.index <= 0) continue;
    link.type = static_cast<unsigned>(std::strtoul(ReadSystemLine(at + "/type").c_str(), nullptr, 10));
    // The kernel writes the flags in hexadecimal, as in "0x1003", and strtoul accepts that prefix
    // in base 16. The type above is decimal.
    link.flags = static_cast<unsigned>(std::strtoul(ReadSystemLine(at + "/flags").c_str(), nullptr, 16));
    link.carrier = ReadSystemLine(at + "/carrier") == "1";
    link.operstate = ReadSystemLine(at + "/operstate");
    ParseMacText(ReadSystemLine(at + "/address"), &link.address);
    // ParseMacText leaves its output alone when it fails, so a link that is no bond port falls
    // through to its current address.
    if (!ParseMacText(ReadSystemLine(at + "/bonding_slave/perm_hwaddr"), &link.permanent_address))
      link.permanent_address = link.address;
    link.master = LinkTarget(SystemPath(at + "/master"));
    link.driver = LinkTarget(SystemPath(at + "/device/driver"));
    // Virtual links usually have no device behind them, so their type from the uevent file stands
    // in for the driver.
    if (link.driver.empty()) {
      std::string uevent;
      if (ReadSystemFile(at + "/uevent", &uevent, 4096)) {
        const size_t pos = uevent.find("DEVTYPE=");
        // Takes the text between "DEVTYPE=" (8 characters) and the line end. For "DEVTYPE=bond" at
        // position 0 the line end is at 12, so 12 - 0 - 8 = 4 characters are taken. Without a line
        // end the count becomes huge and substr cuts it at the end of the text.
        if (pos != std::string::npos) link.driver = uevent.substr(pos + 8, uevent.find('\n', pos) - pos - 8);
      }
    }
    links.push_back(std::move(link));
  }
  // readdir returns names in no particular order; the sort gives the promised order by index.
  std::sort(links.begin(), links.end(),
            [](const SystemLink& a, const SystemLink& b) { return a.index < b.index; });
  return links;
}

std::string MacText(const std::vector<uint8_t>& address, char separator) {
  std::string text;
  char pair[4];
  for (size_t k = 0; k < address.size(); ++k) {
    // The separator goes before each byte but the first, so 0A 1B becomes "0A:1B" and an empty
    // address an empty string.
    if (k) text += separator;
    std::snprintf(pair, sizeof(pair), "%02X", address[k]);
    text += pair;
  }
  return text;
}

bool ParseMacText(const std::string& text, std::vector<uint8_t>* address) {
  std::vector<uint8_t> bytes;
  size_t k = 0;
  while (k < text.size()) {
    // After the first pair a separator is required, so "AABB" fails. "AA:" fails too, because the
    // check below then finds no pair.
    if (!bytes.empty()) {
      if (text[k] != ':' && text[k] != '-') return false;
      ++k;
    }
    if (k + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[k])) ||
        !std::isxdigit(static_cast<unsigned char>(text[k + 1])))
      return false;
    // Both characters are known to be hex digits here, so stoul cannot throw.
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(k, 2), nullptr, 16)));
    k += 2;
  }
  // Accepts 1 to 32 bytes. The result is stored only after this check, so a failure leaves
  // *address unchanged.
  if (bytes.empty() || bytes.size() > 32) return false;
  *address = std::move(bytes);
  return true;
}

std::string AdapterGuid(const std::vector<uint8_t>& permanent_address, const std::string& name) {
  // The id depends on this exact text, including the upper case and colons from MacText. Changing
  // it or the seeds below gives every adapter a new id.
  std::string key = "zyl-adapter:" + MacText(permanent_address) + "/" + name;
  const uint64_t high = Fnv1a(key, 0xcbf29ce484222325ull);
  // The first hash is mixed into the second seed, so the two halves differ although they hash the
  // same text.
  const uint64_t low = Fnv1a(key, 0x84222325cbf29ce4ull ^ high);
  uint8_t b[16];
  for (int k = 0; k < 8; ++k) {
    // Highest byte first: k = 0 shifts by 56 and k = 7 by 0.
    b[k] = static_cast<uint8_t>(high >> (56 - 8 * k));
    b[8 + k] = static_cast<uint8_t>(low >> (56 - 8 * k));
  }
  // Puts version 5 into the upper four bits, so 0xC7 becomes 0x57. The next line sets the top two
  // bits to binary 10, the standard UUID variant, so 0xFF becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);  // name-based id
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // The text needs 32 digits, 4 hyphens, 2 braces and the final zero, 39 bytes in all.
  char text[40];
  std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

DWORD SetLinkAdminState(int index, bool up) {
  RouteSocket route;
  if (!route.ok()) return ErrnoToWin32(errno);
  ifinfomsg change{};
  change.ifi_family = AF_UNSPEC;
  change.ifi_index = index;
  change.ifi_flags = up ? IFF_UP : 0;
  // ifi_change is the mask of flags to alter. With IFF_UP alone the link's other flags keep their
  // values, and a zero ifi_flags clears just this one.
  change.ifi_change = IFF_UP;
  // NLM_F_ACK makes the kernel answer a successful change too; without it Exchange would wait for
  // a message that never comes.
  return ErrnoToWin32(route.Exchange(RTM_NEWLINK, NLM_F_ACK, &change, sizeof(change), [](const nlmsghdr*) {}));
}

}  // namespace zyl::platform
