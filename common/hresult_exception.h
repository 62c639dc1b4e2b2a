// zyl::CHResultException: the exception that the string operations of this
// library raise; it carries the HRESULT of the failure.
#pragma once

#include <exception>

#include "platform/base/types.h"

namespace zyl {

class CHResultException : public std::exception {
 public:
  explicit CHResultException(HRESULT hr) : m_hr(hr) {}
  HRESULT Error() const noexcept { return m_hr; }
  const char* what() const noexcept override { return "zyl::CHResultException"; }

 private:
  HRESULT m_hr;
};

}  // namespace zyl
