// CNameResolver: computer names to IPv4 addresses and back, for the ping
// library's exports.
//
// A name is resolved in this order: a text of digits and dots is parsed as a
// dotted address (exactly four parts, each 0..255) and nothing else is asked;
// "localhost" in any case stands for this computer's name; this computer's
// name gives 127.0.0.1; then the agent's computer-name cache (the shared
// resolver block, see resolver_block.h) is asked; only a name it lacks is
// looked up through the platform's host-name lookup, and never with the
// secure flag, which allows nothing beyond the computers that discovery
// knows. An address is turned into a name the same way round: a loopback
// address is this computer, then the cache (the lowest slot holding the
// address), then, unless secure, the platform's address lookup.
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
  // for a name that is empty or too long; HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
  // for a secure name that is neither this computer nor in the cache; else
  // the platform lookup's error. A cached computer without an address
  // (value 0) is treated as not cached. On success `*address` is set and, when
  // `dotted` is given, a new system string with the dotted text (the caller
  // frees it).
  static HRESULT resolveNameToIP(const WCHAR* name, DWORD* address, BSTR* dotted, bool secure);
  // E_INVALIDARG for a null buffer, a zero capacity or an invalid address
  // (zero, or first octet 0); HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
  // when the name does not fit with its terminator; secure: E_INVALIDARG for
  // an address that is neither this computer's nor in the cache.
  static HRESULT resolveIPToName(DWORD address, WCHAR* buffer, DWORD capacity, bool secure);
};

}  // namespace plonder
