/*
 * Answers the adapter queries from a fresh netlink read on each call. The two linked-list queries
 * run their layout function twice over the same adapter vector: with a null base to measure, then
 * into the caller's buffer to place the records. Both passes must therefore take the same pieces
 * in the same order, or the measured size would not fit what is written. The interface query fills
 * a flat array, so its size is calculated directly.
 */
#include "platform/net/ip_adapters.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/net/net_links.h"

namespace {

using zyl::platform::NetAdapter;

// Lays records out in the caller's buffer: a first pass without a buffer
// measures, a second one places. Every piece is 8-byte aligned.
class Arena {
 public:
  // A null base selects the measuring pass: Take then returns null but still counts the bytes.
  explicit Arena(unsigned char* base) : base_(base) {}
  template <typename T>
  T* Take(size_t count = 1) {
    const size_t at = used_;
    // Rounds up to a multiple of 8: 13 bytes use 16, and 16 stay 16. The alignment is relative to
    // the base, so the caller's buffer must itself be suitably aligned. There is no bounds check
    // here; the caller compares the measured size first.
    used_ += (sizeof(T) * count + 7) & ~size_t{7};
    if (!base_) return nullptr;
    // The layout functions rely on this zeroing: the last Next of each list and the fields they
    // never set stay null or 0.
    std::memset(base_ + at, 0, sizeof(T) * count);
    return reinterpret_cast<T*>(base_ + at);
  }
  size_t used() const { return used_; }

 private:
  unsigned char* base_;
  size_t used_ = 0;
};

// The adapters these functions list: every link but loopback.
DWORD ListedAdapters(std::vector<NetAdapter>* listed) {
  std::vector<NetAdapter> all;
  const DWORD error = zyl::platform::ReadNetlinkAdapters(&all);
  if (error != ERROR_SUCCESS) return error;
  // The caller's vector is left untouched when the read fails.
  listed->clear();
  for (NetAdapter& a : all)
    if (a.type != zyl::platform::kLinkTypeLoopback && !(a.flags & IFF_LOOPBACK)) listed->push_back(std::move(a));
  return ERROR_SUCCESS;
}

// The two number ranges overlap with different meanings: hardware type 24 is IEEE 1394 and becomes
// 144, while a returned 24 means loopback. A hardware type must not be passed on unmapped.
UINT InterfaceType(unsigned hardware_type) {
  switch (hardware_type) {
    case 1: return MIB_IF_TYPE_ETHERNET;       // ARPHRD_ETHER
    case 24: return IF_TYPE_IEEE1394;          // ARPHRD_IEEE1394
    case 512: return MIB_IF_TYPE_PPP;          // ARPHRD_PPP
    case 772: return MIB_IF_TYPE_LOOPBACK;     // ARPHRD_LOOPBACK
    case 768: case 769: case 776: case 778: case 823: case 0xFFFE:
      return IF_TYPE_TUNNEL;                   // IPIP, IP6IP6, SIT, GRE, IP6GRE, NONE (tun)
    case 801: case 802: case 803: return IF_TYPE_IEEE80211;
    default: return MIB_IF_TYPE_OTHER;
  }
}

// The kernel's numbers differ from those returned: its 6 (up) becomes 1, and its 1 (not present)
// becomes 6.
IF_OPER_STATUS OperStatus(const NetAdapter& a) {
  switch (a.operstate) {
    case 6: return IfOperStatusUp;               // IF_OPER_UP
    case 2: return IfOperStatusDown;             // IF_OPER_DOWN
    case 3: return IfOperStatusLowerLayerDown;   // IF_OPER_LOWERLAYERDOWN
    case 4: return IfOperStatusTesting;          // IF_OPER_TESTING
    case 5: return IfOperStatusDormant;          // IF_OPER_DORMANT
    case 1: return IfOperStatusNotPresent;       // IF_OPER_NOTPRESENT
    default:  // IF_OPER_UNKNOWN: links without carrier reporting
      // Without a reported state, the link counts as up only if it is both enabled and running.
      return (a.flags & IFF_UP) && (a.flags & IFF_RUNNING) ? IfOperStatusUp : IfOperStatusDown;
  }
}

// `room` is the whole field including the terminator and must be at least 1, as room - 1 would
// wrap at 0. The cut counts bytes: a field of 132 keeps at most 131.
void CopyCut(char* field, size_t room, const std::string& text) {
  const size_t n = text.size() < room - 1 ? text.size() : room - 1;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

void SetAddressString(IP_ADDR_STRING* entry, uint32_t address, uint32_t mask) {
  in_addr a{address}, m{mask};
  inet_ntop(AF_INET, &a, entry->IpAddress.String, sizeof(entry->IpAddress.String));
  inet_ntop(AF_INET, &m, entry->IpMask.String, sizeof(entry->IpMask.String));
}

size_t LayOutAdaptersInfo(const std::vector<NetAdapter>& adapters, unsigned char* base) {
  Arena arena(base);
  // The records form one array at the start of the buffer, because the caller reads its buffer
  // pointer as the first record. The additional addresses follow the array.
  IP_ADAPTER_INFO* records = arena.Take<IP_ADAPTER_INFO>(adapters.size());
  for (size_t k = 0; k < adapters.size(); ++k) {
    const NetAdapter& a = adapters[k];
    // The first address is stored inside the record, so three addresses need two extra entries.
    const size_t extra = a.ipv4.size() > 1 ? a.ipv4.size() - 1 : 0;
    IP_ADDR_STRING* more = extra ? arena.Take<IP_ADDR_STRING>(extra) : nullptr;
    // The measuring pass stops here for each adapter. Anything that needs room must be taken above
    // this line, or the measured size would be too small.
    if (!records) continue;
    IP_ADAPTER_INFO& r = records[k];
    r.Next = k + 1 < adapters.size() ? &records[k + 1] : nullptr;
    r.ComboIndex = static_cast<DWORD>(a.index);
    CopyCut(r.AdapterName, sizeof(r.AdapterName), zyl::platform::AdapterGuid(a.permanent_address, a.name));
    CopyCut(r.Description, sizeof(r.Description), a.name);
    // Longer hardware addresses are cut to the 8 bytes of the field, so the copy below cannot run
    // past it.
    r.AddressLength = static_cast<UINT>(a.address.size() < MAX_ADAPTER_ADDRESS_LENGTH ? a.address.size()
                                                                                      : MAX_ADAPTER_ADDRESS_LENGTH);
    std::memcpy(r.Address, a.address.data(), r.AddressLength);
    r.Index = static_cast<DWORD>(a.index);
    r.Type = InterfaceType(a.type);
    r.CurrentIpAddress = nullptr;
    SetAddressString(&r.IpAddressList, a.ipv4.empty() ? 0 : a.ipv4[0].address,
                     a.ipv4.empty() ? 0 : a.ipv4[0].mask);
    IP_ADDR_STRING* previous = &r.IpAddressList;
    for (size_t n = 0; n < extra; ++n) {
      SetAddressString(&more[n], a.ipv4[n + 1].address, a.ipv4[n + 1].mask);
      previous->Next = &more[n];
      previous = &more[n];
    }
    SetAddressString(&r.GatewayList, a.gateway, 0);
    SetAddressString(&r.DhcpServer, 0, 0);
    SetAddressString(&r.PrimaryWinsServer, 0, 0);
    SetAddressString(&r.SecondaryWinsServer, 0, 0);
  }
  return arena.used();
}

// The text is converted in both passes, since its length in UTF-16 units is known only afterwards.
// The terminator is counted and copied too.
WCHAR* PlaceWide(Arena* arena, const std::string& utf8) {
  const std::u16string text = zyl::platform::Utf8ToUtf16Lossy(utf8);
  WCHAR* place = arena->Take<WCHAR>(text.size() + 1);
  if (place) std::memcpy(place, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return place;
}

// Unlike the records of LayOutAdaptersInfo, these are not an array: each is followed by its own
// texts and addresses, so a reader must follow Next.
size_t LayOutAdaptersAddresses(const std::vector<NetAdapter>& adapters, ULONG flags, unsigned char* base) {
  Arena arena(base);
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (const NetAdapter& a : adapters) {
    IP_ADAPTER_ADDRESSES* r = arena.Take<IP_ADAPTER_ADDRESSES>();
    const std::string guid = zyl::platform::AdapterGuid(a.permanent_address, a.name);
    char* name = arena.Take<char>(guid.size() + 1);
    WCHAR* description = PlaceWide(&arena, a.name);
    WCHAR* friendly = (flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? nullptr : PlaceWide(&arena, a.name);
    WCHAR* suffix = PlaceWide(&arena, "");
    IP_ADAPTER_UNICAST_ADDRESS* last_unicast = nullptr;
    if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
      for (const NetAdapter::Ipv4& ip : a.ipv4) {
        auto* u = arena.Take<IP_ADAPTER_UNICAST_ADDRESS>();
        auto* socket_address = arena.Take<sockaddr_in>();
        // While measuring, `u` and `socket_address` are null as well; their room has been counted
        // by now.
        if (!r) continue;
        u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
        socket_address->sin_family = AF_INET;
        socket_address->sin_addr.s_addr = ip.address;
        u->Address.lpSockaddr = reinterpret_cast<sockaddr*>(socket_address);
        u->Address.iSockaddrLength = sizeof(sockaddr_in);
        u->OnLinkPrefixLength = static_cast<BYTE>(__builtin_popcount(ip.mask));
        u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFFu;
        if (last_unicast) {
          last_unicast->Next = u;
        } else {
          r->FirstUnicastAddress = u;
        }
        last_unicast = u;
      }
    }
    if (!r) continue;
    r->Length = sizeof(IP_ADAPTER_ADDRESSES);
    r->IfIndex = static_cast<DWORD>(a.index);
    std::memcpy(name, guid.c_str(), guid.size() + 1);
    r->AdapterName = name;
    r->Description = description;
    r->FriendlyName = friendly;
    r->DnsSuffix = suffix;
    r->PhysicalAddressLength = static_cast<ULONG>(
        a.address.size() < MAX_ADAPTER_ADDRESS_LENGTH ? a.address.size() : MAX_ADAPTER_ADDRESS_LENGTH);
    std::memcpy(r->PhysicalAddress, a.address.data(), r->PhysicalAddressLength);
    r->Mtu = 1500;
    r->IfType = InterfaceType(a.type);
    r->OperStatus = OperStatus(a);
    if (previous) previous->Next = r;
    previous = r;
  }
  return arena.used();
}

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<NetAdapter> adapters;
  const DWORD error = ListedAdapters(&adapters);
  if (error != ERROR_SUCCESS) return error;
  if (adapters.empty()) return ERROR_NO_DATA;
  // Measuring and placing use the same vector, so a link that appears meanwhile cannot outgrow the
  // buffer. Two calls by the caller may still see different lists, so a call with the size
  // reported earlier can answer ERROR_BUFFER_OVERFLOW again. On success *size is not changed.
  const size_t needed = LayOutAdaptersInfo(adapters, nullptr);
  if (!info || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  LayOutAdaptersInfo(adapters, reinterpret_cast<unsigned char*>(info));
  return ERROR_SUCCESS;
}

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void*, PIP_ADAPTER_ADDRESSES addresses,
                           PULONG size) {
  if (!size || (family != AF_INET && family != AF_UNSPEC)) return ERROR_INVALID_PARAMETER;
  std::vector<NetAdapter> adapters;
  const DWORD error = ListedAdapters(&adapters);
  if (error != ERROR_SUCCESS) return error;
  if (adapters.empty()) return ERROR_NO_DATA;
  // The same flags must go to both passes, because they decide which pieces are taken.
  const size_t needed = LayOutAdaptersAddresses(adapters, flags, nullptr);
  if (!addresses || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  LayOutAdaptersAddresses(adapters, flags, reinterpret_cast<unsigned char*>(addresses));
  return ERROR_SUCCESS;
}

DWORD GetInterfaceInfo(PIP_INTERFACE_INFO info, PULONG size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<NetAdapter> adapters;
  const DWORD error = ListedAdapters(&adapters);
  if (error != ERROR_SUCCESS) return error;
  if (adapters.empty()) return ERROR_NO_DATA;
  // Counted from the offset of the array, since sizeof(IP_INTERFACE_INFO) already includes one
  // entry.
  const size_t needed = offsetof(IP_INTERFACE_INFO, Adapter) + adapters.size() * sizeof(IP_ADAPTER_INDEX_MAP);
  if (!info || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  info->NumAdapters = static_cast<LONG>(adapters.size());
  for (size_t k = 0; k < adapters.size(); ++k) {
    IP_ADAPTER_INDEX_MAP& entry = info->Adapter[k];
    entry.Index = static_cast<ULONG>(adapters[k].index);
    const std::u16string name = zyl::platform::Utf8ToUtf16Lossy(
        "\\DEVICE\\TCPIP_" + zyl::platform::AdapterGuid(adapters[k].permanent_address, adapters[k].name));
    // Leaves the last of the 128 units for the terminator. The buffer is not cleared here, so
    // units after the terminator keep what the caller had there.
    const size_t n = name.size() < 127 ? name.size() : 127;
    std::memcpy(entry.Name, name.data(), n * sizeof(WCHAR));
    entry.Name[n] = 0;
  }
  return ERROR_SUCCESS;
}

// Only the pointer is tested; the entry is not read and no lease or address changes.
DWORD IpRenewAddress(IP_ADAPTER_INDEX_MAP* adapter) {
  return adapter == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED;
}
