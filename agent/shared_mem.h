// CSharedMem: a named block of shared memory with a named mutex of the same
// name + "-MUTEX", through which the agent hands a command reply to the
// process that asked for it.
//
// create() makes both objects new; a block that another process already
// created is not used (ERROR_ALREADY_EXISTS), so a reply never lands in a
// block that somebody else still reads. One owner thread uses an object at a
// time; the destructor closes whatever is still open.
#pragma once

#include "platform/base/types.h"

namespace zyl::agent {

class CSharedMem {
 public:
  CSharedMem() = default;
  ~CSharedMem() { Close(); }
  CSharedMem(const CSharedMem&) = delete;
  CSharedMem& operator=(const CSharedMem&) = delete;

  // E_POINTER when a mapping or view is already held. The mutex name is the
  // block's name cut to kMaxNameChars characters + "-MUTEX".
  // `security`: the objects' attributes; null gives the product's.
  HRESULT create(const WCHAR* name, DWORD size, SECURITY_ATTRIBUTES* security = nullptr);
  HRESULT Map();
  // E_POINTER when nothing is mapped.
  HRESULT Unmap();
  HRESULT Close();

  void* view() const { return m_view; }
  HANDLE mutex() const { return m_mutex; }

  static constexpr size_t kMaxNameChars = 250;

 private:
  HANDLE m_mapping = nullptr;
  HANDLE m_mutex = nullptr;
  void* m_view = nullptr;
};

}  // namespace zyl::agent
