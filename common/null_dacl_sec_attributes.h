// zyl::CNullDACLSecAttributes: security attributes with a NULL DACL
// ("everyone may do everything" on Windows). On this platform a NULL DACL
// grants the creating user and the product's group, never the world.
// Same ownership and threading as zyl::CSecAttributesBase.
#pragma once

#include "common/sec_attributes_base.h"

namespace zyl {

class CNullDACLSecAttributes : public CSecAttributesBase {
 public:
  CNullDACLSecAttributes();

 protected:
  HRESULT CreateSD() override;
};

}  // namespace zyl
