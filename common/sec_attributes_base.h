// zyl::CSecAttributesBase: security attributes for named kernel objects
// (events, mutexes, semaphores, file mappings) that processes share.
//
// The object is a SECURITY_ATTRIBUTES (convert it to a pointer for the
// Create* calls) that owns its security descriptor: LocalAlloc memory,
// self-relative when built from SDDL text, absolute for a NULL DACL. The
// descriptor is built by the derived class's CreateSD (at construction) and
// lives until ClearSD, DetachSecurityDescriptor (the caller then frees it
// with LocalFree) or destruction. GetHResult tells how the last construction
// of the descriptor went; no constructor raises. On this platform the
// descriptor becomes the owner, group, mode and POSIX ACL of the object's
// backing file.
//
// No locking: one thread uses an object at a time, or it is left unchanged
// while shared. Not copyable: the descriptor has one owner.
#pragma once

#include <map>
#include <string>

#include "platform/base/types.h"

namespace zyl {

// Account name -> SID text, ordered by ordinal comparison of the names.
using AccountSidMap = std::map<std::u16string, std::u16string>;

class CSecAttributesBase : public SECURITY_ATTRIBUTES {
 public:
  CSecAttributesBase();
  virtual ~CSecAttributesBase();
  CSecAttributesBase(const CSecAttributesBase&) = delete;
  CSecAttributesBase& operator=(const CSecAttributesBase&) = delete;

  operator SECURITY_ATTRIBUTES*() { return this; }
  HRESULT GetHResult() const { return m_hr; }
  // Hands the descriptor to the caller (LocalFree) and forgets it; null when none.
  void* DetachSecurityDescriptor();
  // S_OK when `name` is a local group of this computer; E_INVALIDARG for an
  // empty name; otherwise the error as HRESULT (traced as a warning).
  static HRESULT IsLocalGroup(const std::u16string& name);

 protected:
  // A SID text (or SDDL alias such as "BA") gives its canonical SID text; a
  // local group name gives the group's SID text; anything else is refused.
  virtual HRESULT ConvertAccountNameToSID(const std::u16string& name, std::u16string& sid);
  virtual HRESULT CreateSD() = 0;
  // "D:" followed by one "(A;OICI;GA;;;<sid>)" per distinct SID of the map.
  // S_OK when an entry was written, S_FALSE for an empty map, else the error
  // of the last account.
  HRESULT CreateAccessSDDLStringFor(const AccountSidMap& accounts, std::u16string& sddl);
  // Empty text: an absolute descriptor with a NULL DACL. On failure: null,
  // m_hr set and traced.
  void* CreateSDFromSDDL(const std::u16string& sddl);
  void ClearSD();

  HRESULT m_hr;
};

}  // namespace zyl
