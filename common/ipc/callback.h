// zyl::CCallback: the base of notification callbacks fed from a pipe reader
// thread. A dispatcher keeps a list of them and calls fire for every message
// whose group (its second 32-bit word) equals m_dwFamily, and fireError when
// its channel broke. The registering code owns each object and destroys it
// through the virtual destructor; fire and fireError run on the dispatcher's
// reader thread.
#pragma once

#include "platform/base/types.h"

namespace zyl {

class CCallback {
 public:
  CCallback() = default;
  explicit CCallback(DWORD family) : m_dwFamily(family) {}
  virtual ~CCallback();
  // One received message of this callback's group (empty here).
  virtual void fire(const void* message, DWORD length);
  // The channel broke with `hr` (empty here).
  virtual void fireError(HRESULT hr);

  DWORD m_dwFamily = 0;
};

}  // namespace zyl
