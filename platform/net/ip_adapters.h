// The IP helper's adapter lists of this computer (GetAdaptersInfo,
// GetAdaptersAddresses, GetInterfaceInfo), built from rtnetlink
// (net_links.h): every link but loopback, with its hardware address, IPv4
// addresses and masks, first default gateway, interface type from the
// hardware type and operational state.
//
// Windows behaviour kept: the size protocol (a null or too small buffer
// answers ERROR_BUFFER_OVERFLOW, or ERROR_INSUFFICIENT_BUFFER for
// GetInterfaceInfo, with the needed size), ERROR_NO_DATA when there is no
// adapter, ERROR_INVALID_PARAMETER for a null size; every record and text
// lies inside the caller's buffer. Texts of IP_ADAPTER_INFO are narrow
// (UTF-8), names longer than their fields are cut.
// Deliberate differences: AdapterName is the adapter's id
// ("{GUID}", net_links.h AdapterGuid), Description and FriendlyName the
// link's name; DHCP, WINS and lease fields are empty; only IPv4 unicast
// addresses are listed; IP_ADAPTER_ADDRESSES holds the leading members only
// (up to OperStatus) and no prefixes, anycast, multicast or DNS lists.
// Threads: any.
#pragma once

#include <ctime>

#include "platform/base/types.h"

struct sockaddr;

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MAX_INTERFACE_NAME_LEN 256
#define MAX_DHCPV6_DUID_LENGTH 130

#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111u
#endif
#ifndef ERROR_NO_DATA
#define ERROR_NO_DATA 232u
#endif

// Interface types (IANA ifType numbers).
#define MIB_IF_TYPE_OTHER 1u
#define MIB_IF_TYPE_ETHERNET 6u
#define MIB_IF_TYPE_PPP 23u
#define MIB_IF_TYPE_LOOPBACK 24u
#define IF_TYPE_IEEE80211 71u
#define IF_TYPE_TUNNEL 131u
#define IF_TYPE_IEEE1394 144u

struct IP_ADDRESS_STRING {
  char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
using PIP_ADDR_STRING = IP_ADDR_STRING*;

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size);

// Operational states (IF_OPER_STATUS).
enum IF_OPER_STATUS {
  IfOperStatusUp = 1,
  IfOperStatusDown = 2,
  IfOperStatusTesting = 3,
  IfOperStatusUnknown = 4,
  IfOperStatusDormant = 5,
  IfOperStatusNotPresent = 6,
  IfOperStatusLowerLayerDown = 7,
};

struct SOCKET_ADDRESS {
  sockaddr* lpSockaddr;
  INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  int PrefixOrigin;
  int SuffixOrigin;
  int DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  BYTE OnLinkPrefixLength;
};

struct IP_ADAPTER_ADDRESSES {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD IfIndex;
    };
  };
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  void* FirstAnycastAddress;
  void* FirstMulticastAddress;
  void* FirstDnsServerAddress;
  WCHAR* DnsSuffix;
  WCHAR* Description;
  WCHAR* FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  DWORD IfType;
  IF_OPER_STATUS OperStatus;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

#define GAA_FLAG_SKIP_UNICAST 0x0001u
#define GAA_FLAG_SKIP_FRIENDLY_NAME 0x0020u

// `family`: AF_INET or AF_UNSPEC (both list the IPv4 addresses); any other
// family answers ERROR_INVALID_PARAMETER.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, PIP_ADAPTER_ADDRESSES addresses,
                           PULONG size);

struct IP_ADAPTER_INDEX_MAP {
  ULONG Index;
  WCHAR Name[128];
};

struct IP_INTERFACE_INFO {
  LONG NumAdapters;
  IP_ADAPTER_INDEX_MAP Adapter[1];
};
using PIP_INTERFACE_INFO = IP_INTERFACE_INFO*;

// Adapter names are "\DEVICE\TCPIP_" followed by the adapter's id.
DWORD GetInterfaceInfo(PIP_INTERFACE_INFO info, PULONG size);

// DHCP leases belong to the system's own network manager here: renewal is
// not offered. ERROR_NOT_SUPPORTED (ERROR_INVALID_PARAMETER for a null
// entry); the caller traces it.
DWORD IpRenewAddress(IP_ADAPTER_INDEX_MAP* adapter);
