// The IPv4 address table of this computer (GetIpAddrTable), from the
// kernel's interface list (getifaddrs): one row per IPv4 address of an
// interface that is up, loopback included.
//
// Windows behaviour kept: a null table or a size too small answers
// ERROR_INSUFFICIENT_BUFFER with the needed size in *size; a null size
// pointer answers ERROR_INVALID_PARAMETER; `order` sorts the rows by address
// (in network byte order as a number, as Windows compares them); addresses,
// masks and broadcast addresses are in network byte order.
// Deliberate differences: dwIndex is the kernel's interface index;
// dwReasmSize is 65535; wType is MIB_IPADDR_PRIMARY for the first address of
// an interface and 0 for later ones.
// Threads: any.
#pragma once

#include "platform/base/types.h"

#ifndef MIB_IPADDR_PRIMARY
#define MIB_IPADDR_PRIMARY 0x0001u
#endif

struct MIB_IPADDRROW {
  DWORD dwAddr;
  DWORD dwIndex;
  DWORD dwMask;
  DWORD dwBCastAddr;
  DWORD dwReasmSize;
  unsigned short unused1;
  unsigned short wType;
};
using PMIB_IPADDRROW = MIB_IPADDRROW*;

struct MIB_IPADDRTABLE {
  DWORD dwNumEntries;
  MIB_IPADDRROW table[1];
};
using PMIB_IPADDRTABLE = MIB_IPADDRTABLE*;

DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, PULONG size, BOOL order);
