// CShmNameResolver: this process's view of the agent's computer-name cache,
// the shared block "Global\ZYL_COMPUTER_NAME_RESOLVER", a zyl::CShmStrHash
// of 256 slots. The agent writes a slot per computer that discovery knows
// (upper-case name, IPv4 address in network byte order, 0 for a computer
// known without an address); the ping library only reads it, and creates it
// empty when it comes first.
//
// Any process of the product group may write the block: the table bounds
// capacity and keys by this process's own view, and a lookup whose table
// mutex cannot be had finds nothing.
//
// Owner: the library's process-wide instance (ResolverBlock(), opened at its
// first use and kept until the library is unloaded), or a test. Threads: any;
// every lookup holds the block's named mutex, the only lock.
#pragma once

#include <string>

#include "common/ipc/shm_str_hash.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"

namespace plonder {

inline constexpr const WCHAR* kNameResolverName = u"Global\\ZYL_COMPUTER_NAME_RESOLVER";
inline constexpr int kNameResolverCapacity = 256;
// Upper-case computer names (63 characters at most) to IPv4 addresses.
using NameResolverMap = zyl::CShmStrHash<WCHAR, 64, DWORD>;
static_assert(NameResolverMap::kEntrySize == 136, "resolver block layout");

class CShmNameResolver {
 public:
  CShmNameResolver();

  // The address of `name` (compared after upper-casing): S_OK, or
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) with `*address` 0.
  HRESULT lookUp(const std::u16string& name, DWORD* address) const;
  // The name in the lowest slot that holds `address`; false when none does.
  bool findName(DWORD address, std::u16string* name) const;

 private:
  // Lookups change nothing; only the table's lock is taken.
  mutable NameResolverMap table_;
};

// The library's instance.
const CShmNameResolver& ResolverBlock();

}  // namespace plonder
