// CShmNameResolverWriter: the agent's side of the computer-name resolver
// block "Global\ZYL_COMPUTER_NAME_RESOLVER", which the ping library reads to
// resolve computer names before it asks DNS. One entry per computer that
// discovery knows: key = the name upper-cased, cut to 63 characters;
// value = its IPv4 address in network byte order (0 for a computer known
// without an address). 256 entries.
//
// Owner: the agent (one per process). Threads: any; every operation holds
// the block's named mutex, which also serialises the readers of all
// processes.
#pragma once

#include "common/ipc/shm_str_hash.h"
#include "platform/base/types.h"

namespace zyl::agent {

inline constexpr const WCHAR* kNameResolverBlock = u"Global\\ZYL_COMPUTER_NAME_RESOLVER";

class CShmNameResolverWriter : public CShmStrHash<WCHAR, 64, DWORD> {
 public:
  static constexpr int kCapacity = 256;
  static constexpr size_t kMaxKeyChars = 63;

  // Creates or opens the block; 0, ERROR_ALREADY_EXISTS or the Win32 error.
  DWORD open();
  // E_FAIL when the block is full or not open.
  HRESULT setEntry(const WCHAR* name, DWORD address);
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the name has no entry.
  HRESULT removeEntry(const WCHAR* name);
  HRESULT clear();
};

}  // namespace zyl::agent
