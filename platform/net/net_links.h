// The network links of this computer, as two readers see them:
//
// - ReadNetlinkAdapters asks the kernel over rtnetlink for every link, its
//   hardware address, type, flags and operational state, its IPv4 addresses
//   and masks and the first default gateway through it. The IP helper
//   functions (ip_adapters.h) are built on it.
// - ReadSystemLinks reads the same links' description files below the
//   system root (/sys/class/net, see system_root.h), so that tests can put a
//   prepared computer in place; the management classes of the discovery
//   helpers read this one.
//
// Both give a link's "permanent" hardware address the same way: the
// original address of a bond port (which carries its master's address while
// it is one), otherwise the current address; AdapterGuid derives a stable
// adapter id from it and the link's name, so that a bond and its first port,
// or two VLANs of one parent, keep ids of their own.
//
// SetLinkAdminState takes a link up or down (needs CAP_NET_ADMIN).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zyl::platform {

// Hardware types (the kernel's ARPHRD_ numbers) that the readers name.
inline constexpr unsigned kLinkTypeEther = 1;
inline constexpr unsigned kLinkTypeLoopback = 772;

struct NetAdapter {
  int index = 0;
  std::string name;
  unsigned type = 0;           // hardware type (ARPHRD_*)
  unsigned flags = 0;          // IFF_* flags
  unsigned char operstate = 0; // the kernel's IF_OPER_* value
  int master = 0;              // index of the bond or bridge, 0 when none
  std::string kind;            // "bond", "veth", "bridge", ... or empty
  std::vector<uint8_t> address;
  std::vector<uint8_t> permanent_address;
  struct Ipv4 {
    uint32_t address;  // network byte order
    uint32_t mask;     // network byte order
    uint32_t flags = 0;  // IFA_F_* (IFA_F_TENTATIVE: duplicate address detection runs)
  };
  std::vector<Ipv4> ipv4;
  uint32_t gateway = 0;  // first default gateway through this link, 0 when none
  uint32_t carrier_changes = 0;  // how often the carrier came or went since the link exists
};

// Every link, loopback included, ordered by index; a Win32 error when the
// kernel cannot be asked.
DWORD ReadNetlinkAdapters(std::vector<NetAdapter>* adapters);

struct SystemLink {
  int index = 0;
  std::string name;
  unsigned type = 0;
  unsigned flags = 0;
  bool carrier = false;
  std::string operstate;  // "up", "down", "unknown", ...
  std::string master;     // name of the bond or bridge, empty when none
  std::string driver;     // the device's driver, else the device type ("bond", ...)
  std::vector<uint8_t> address;
  std::vector<uint8_t> permanent_address;
};

// The links below <system root>/sys/class/net, ordered by index.
std::vector<SystemLink> ReadSystemLinks();

// "AA:BB:CC:DD:EE:FF" (upper case, `separator` between bytes).
std::string MacText(const std::vector<uint8_t>& address, char separator = ':');
// Hex pairs separated by ':' or '-' (either case); false for anything else.
bool ParseMacText(const std::string& text, std::vector<uint8_t>* address);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the permanent address and the name.
std::string AdapterGuid(const std::vector<uint8_t>& permanent_address, const std::string& name);

// Takes the link up or down; a Win32 error (ERROR_ACCESS_DENIED without the
// right, ERROR_NOT_FOUND for an unknown index).
DWORD SetLinkAdminState(int index, bool up);

}  // namespace zyl::platform
