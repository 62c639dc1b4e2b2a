// zyl::CMemoryException: raised where an array or block cannot be created or
// copied and no result can be returned (constructors, assignments). No data.
#pragma once

#include <exception>

namespace zyl {

class CMemoryException : public std::exception {
 public:
  const char* what() const noexcept override { return "zyl::CMemoryException"; }
};

}  // namespace zyl
