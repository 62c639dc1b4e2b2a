// The two fixed tables that say what a type library cannot: which array
// parameter of a method has its element count in which other parameter
// (the special-method table, 25 rows), and which array members of a
// structure parameter have their counts in which other members (the
// member-link table, one row: IDispatch::Invoke's DISPPARAMS). The model
// applies both to every library it loads (ApplySpecialTables), together
// with the base types of the three standard parameters that travel in their
// own encodings (Invoke's pdispparams, GetIDsOfNames's rgszNames,
// IEnumVARIANT::Next's rgvar).
//
// Threads: the tables are constant.
#pragma once

#include <cstddef>

#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class CTLBTypeLib;
class CTLBInterface;

struct SpecialMethod {
  IID iid;
  const char16_t* method;
  uint32_t invoke_kind;
  USHORT array_param;
  USHORT count_param;
};

struct MemberLink {
  const char16_t* method;
  uint32_t invoke_kind;
  const char16_t* parameter;
  uint32_t link_count;
  USHORT array_member[4];
  USHORT count_member[4];
};

inline constexpr size_t kSpecialMethodCount = 25;
const SpecialMethod* SpecialMethodTable();
const MemberLink& MemberLinkRow();

// Cursors over the two tables: null after the last row.
class SpecialMethodCursor {
 public:
  const SpecialMethod* First() {
    pos_ = 0;
    return Next();
  }
  const SpecialMethod* Next() {
    return pos_ < kSpecialMethodCount ? &SpecialMethodTable()[pos_++] : nullptr;
  }

 private:
  size_t pos_ = 0;
};

// Applies both tables and the standard base types to one interface.
void ApplySpecialTables(CTLBInterface* description);

}  // namespace zyl::ferrox
