// The computer name of the machine instance.
//
// The name is the instance's configured name when its registry holds one
// (HKLM "System\CurrentControlSet\Control\ComputerName\ComputerName", value
// "ComputerName"), otherwise the host name cut at the first dot, at most 15
// characters, upper case. The DNS forms use the same configured name (else
// the host's first label, case kept) and the host name's domain part (after
// its first dot); "Tcpip\Parameters" values "Hostname" and "Domain" under
// System\CurrentControlSet\Services override them when present. The physical
// forms equal the plain ones (an instance has no cluster name). Any thread.
#pragma once

#include <string>

#include "platform/base/types.h"

#define MAX_COMPUTERNAME_LENGTH 15

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
};

// *size: buffer length in characters (terminator included); on success the
// length copied without terminator. Too small: FALSE, ERROR_BUFFER_OVERFLOW,
// *size = the length needed with terminator.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
// As above, but a buffer that is too small (or null) fails with
// ERROR_MORE_DATA; an unknown format with ERROR_INVALID_PARAMETER.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);
BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer, LPDWORD size);

namespace zyl::platform {
// The name in the given form; false with *error set for an unknown form.
bool ComputerNameOf(COMPUTER_NAME_FORMAT format, std::u16string* name, DWORD* error);
// Whether a server or machine name given to an API means this computer:
// null, "", ".", or the computer name (any case), each with or without
// leading backslashes.
bool IsLocalComputerName(const WCHAR* name);
}  // namespace zyl::platform
