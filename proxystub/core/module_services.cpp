#include "proxystub/core/module_services.h"

#include "platform/base/guid.h"
#include "platform/com/classes_root.h"

namespace zyl::ferrox {

bool GetInterfaceDisplayName(const IID& iid, std::u16string* name) {
  if (platform::GetClassesString(u"Interface\\" + platform::FormatGuid(iid), nullptr, name)) return true;
  *name = u"??? Interface is not registered !";
  return false;
}

}  // namespace zyl::ferrox
