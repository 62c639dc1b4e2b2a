// zyl::CBrevantSecAttributes: the security attributes of every named kernel
// object that processes of the system share.
//
// One access list for the whole computer, built at construction from the
// LocalACL list in the registry (HKLM, key kLocalAclKey below: one REG_SZ
// value per local group, named after the group or a
// SID text, with the group's SID text as data or empty): every account that
// resolves gets generic-all, then the local system and the administrators
// (and the domain administrators on a domain member). Resolved SIDs are
// written back as the values' data, so later constructions need no lookup.
// With no account configured the list grants the local system, the
// administrators and the product's group, so nothing is world-writable.
// Values present but none resolvable: no descriptor (the creating process's
// defaults) and the error of the last account.
//
// Same ownership and threading as zyl::CSecAttributesBase; the
// once-per-process domain check needs no lock (racing checks agree).
#pragma once

#include "common/sec_attributes_base.h"

namespace zyl {

class CBrevantSecAttributes : public CSecAttributesBase {
 public:
  CBrevantSecAttributes();

  // The registry key of the LocalACL list (under HKEY_LOCAL_MACHINE).
  static constexpr const WCHAR* kLocalAclKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\LocalACL";

  // The SDDL text of the last construction (empty when none was built).
  const std::u16string& GetSDDL() const { return m_sddl; }

 protected:
  // Reads the list; values that are not REG_SZ or have no name are ignored,
  // data that is not a SID text counts as empty (resolved again).
  HRESULT ReadLocalACLFromRegistry(AccountSidMap& accounts);
  HRESULT ConvertAccountNameToSID(const std::u16string& name, std::u16string& sid) override;
  HRESULT CreateSD() override;

 private:
  std::u16string m_sddl;
};

}  // namespace zyl
