#include "platform/oleaut/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/utf.h"

namespace {

// Block layout: [4 bytes padding][DWORD byte length][bytes][3 NUL bytes].
// The padding keeps the characters 8-byte aligned; three trailing zeros
// terminate the text whether it is read as bytes or as UTF-16 units, also
// for odd byte lengths.
constexpr size_t kHeader = 8;
constexpr size_t kTrailer = 3;
constexpr UINT kMaxBytes = 0xFFFFFFFFu - 64u;

char* BlockOf(BSTR b) { return reinterpret_cast<char*>(b) - kHeader; }

DWORD StoredLength(BSTR b) {
  DWORD len;
  std::memcpy(&len, reinterpret_cast<char*>(b) - sizeof(DWORD), sizeof len);
  return len;
}

// Allocates a BSTR of `bytes` bytes; copies `src` when it is given, else the
// content is zero.
BSTR Allocate(const void* src, size_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  char* block = static_cast<char*>(std::malloc(kHeader + bytes + kTrailer));
  if (!block) return nullptr;
  const DWORD len = static_cast<DWORD>(bytes);
  std::memset(block, 0, kHeader - sizeof len);
  std::memcpy(block + kHeader - sizeof len, &len, sizeof len);
  if (src)
    std::memcpy(block + kHeader, src, bytes);
  else
    std::memset(block + kHeader, 0, bytes);
  std::memset(block + kHeader + bytes, 0, kTrailer);
  return reinterpret_cast<BSTR>(block + kHeader);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return Allocate(psz, zyl::platform::WideLength(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return Allocate(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return Allocate(psz, len); }

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  // The new string is built before the old one is freed: psz may point into it.
  BSTR fresh = nullptr;
  if (psz) {
    fresh = SysAllocString(psz);
    if (!fresh) return FALSE;
  }
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  BSTR fresh = Allocate(psz, static_cast<size_t>(len) * sizeof(OLECHAR));
  if (!fresh) return FALSE;
  if (!psz && *pbstr) {
    size_t keep = StoredLength(*pbstr);
    if (keep > static_cast<size_t>(len) * sizeof(OLECHAR))
      keep = static_cast<size_t>(len) * sizeof(OLECHAR);
    std::memcpy(fresh, *pbstr, keep);
  }
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(BlockOf(bstrString));
}

UINT SysStringLen(BSTR pbstr) { return pbstr ? StoredLength(pbstr) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR bstr) { return bstr ? StoredLength(bstr) : 0; }
