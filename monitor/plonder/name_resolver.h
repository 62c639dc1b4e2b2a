// CNameResolver: computer names to IPv4 addresses and back, for the ping
// library's exports.
//
// A name is resolved in this order: a text of digits and dots is parsed as a
// dotted address (exactly four parts, each 0..255); "localhost" stands for
// this computer's name; this computer's name gives 127.0.0.1; any other name
// is looked up through the platform's host-name lookup unless the secure flag
// is set, which allows no lookup outside this computer. An address is turned
// into a name the same way round: a loopback address is this computer, other
// addresses go through the platform's address lookup unless secure.
//
// The discovery service's table of the project's computers is not consulted:
// no service of this installation publishes one. When it exists, its lookup
// belongs between the own-computer rule and the platform's lookup.
//
// IPv4 addresses are u32 values laid out as in an IN_ADDR (first octet in the
// lowest byte). Stateless; any thread.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/oleaut/bstr.h"

namespace plonder {

// "%d.%d.%d.%d" from the lowest byte up.
std::u16string DottedText(DWORD address);
// True and the address when `text` is four dot-separated decimal parts of at
// most three digits, each 0..255.
bool ParseDottedText(const std::u16string& text, DWORD* address);

class CNameResolver {
 public:
  // Longest name looked up (a DNS name's limit); longer names fail.
  static constexpr size_t kMaxName = 255;

  // E_POINTER for a null name or address pointer; E_INVALIDARG for a text of
  // digits and dots that is no address; HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND)
  // for a name that is empty, too long or not found (secure: not this
  // computer), else the lookup's error. On success `*address` is set and, when
  // `dotted` is given, a new system string with the dotted text (the caller
  // frees it).
  static HRESULT resolveNameToIP(const WCHAR* name, DWORD* address, BSTR* dotted, bool secure);
  // E_INVALIDARG for a null buffer, a zero capacity or an invalid address
  // (zero, or first octet 0); HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
  // when the name does not fit with its terminator; secure: E_INVALIDARG for
  // an address that is not this computer's.
  static HRESULT resolveIPToName(DWORD address, WCHAR* buffer, DWORD capacity, bool secure);
};

}  // namespace plonder
