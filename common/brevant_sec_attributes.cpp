/*
 * Builds one security descriptor from the account list in the registry and keeps the SDDL text it
 * came from. Construction runs CreateSD, which reads the list into a map of account to SID, has
 * the base class turn the map into SDDL, adds fixed entries and converts the text. Freshly
 * resolved SIDs go back to the registry through the ConvertAccountNameToSID override. The domain
 * check is shared by all instances in the process.
 */
#include "common/brevant_sec_attributes.h"

#include <atomic>

#include "common/diagnosis_link.h"
#include "common/hresult_text.h"
#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/win_time.h"
#include "platform/kernel/account_lookup.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace zyl {
namespace {

std::atomic<bool> g_domainJoined{false};
std::atomic<bool> g_domainChecked{false};

// A SID text as the access list may carry it: "S-1-" and digits and dashes.
bool IsSidText(const std::u16string& text) {
  if (text.rfind(u"S-1-", 0) != 0) return false;
  // A cheap filter on characters; the conversion below decides whether the text really is a SID,
  // so "S-1--" passes here but still has to parse.
  for (char16_t c : text) {
    if (!(c == u'S' || c == u'-' || (c >= u'0' && c <= u'9'))) return false;
  }
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &sid) || sid == nullptr) return false;
  LocalFree(sid);
  return true;
}

// The SID text of the product's group.
std::u16string ProductGroupSidText() {
  PSID sid = zyl::platform::SidForGroup(zyl::platform::ProductGroupId());
  if (sid == nullptr) return {};
  LPWSTR text = nullptr;
  std::u16string result;
  if (ConvertSidToStringSidW(sid, &text) && text != nullptr) {
    result = text;
    LocalFree(text);
  }
  LocalFree(sid);
  return result;
}

}  // namespace

// A virtual call during construction runs this class's CreateSD, not an override in a class
// derived from it.
CBrevantSecAttributes::CBrevantSecAttributes() { m_hr = CreateSD(); }

HRESULT CBrevantSecAttributes::ReadLocalACLFromRegistry(AccountSidMap& accounts) {
  HRESULT result = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  DWORD count = 0;
  // An unreadable key and an empty one both end as ERROR_NOT_FOUND with the map untouched.
  if (FAILED(CRegistryUtil::getNumValues(HKEY_LOCAL_MACHINE, kLocalAclKey, &count)) || count == 0) {
    return result;
  }
  for (DWORD index = 0; index < count; ++index) {
    BSTR name = nullptr;
    DWORD type = REG_NONE;
    const HRESULT hr =
        CRegistryUtil::getValueInfo(HKEY_LOCAL_MACHINE, kLocalAclKey, index, &name, &type, nullptr);
    const std::u16string account = name != nullptr ? std::u16string(name, SysStringLen(name)) : u"";
    SysFreeString(name);
    if (FAILED(hr) || type != REG_SZ || account.empty()) continue;
    BSTR data = nullptr;
    std::u16string sid;
    if (SUCCEEDED(
            CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kLocalAclKey, account.c_str(), &data)) &&
        data != nullptr) {
      sid.assign(data, SysStringLen(data));
      sid.resize(std::char_traits<char16_t>::length(sid.c_str()));  // drop the stored terminator
    }
    SysFreeString(data);
    // The account stays in the map with an empty SID, so bad data costs a new lookup and not the
    // entry.
    if (!IsSidText(sid)) sid.clear();
    accounts[account] = sid;
    result = S_OK;
  }
  return result;
}

HRESULT CBrevantSecAttributes::ConvertAccountNameToSID(const std::u16string& name,
                                                       std::u16string& sid) {
  const HRESULT hr = CSecAttributesBase::ConvertAccountNameToSID(name, sid);
  // Only a full success with a non-empty SID is stored, so a failed lookup never overwrites the
  // value. The result of the write does not change what the caller gets.
  if (hr == S_OK && !sid.empty()) {
    // A failed write-back is traced there; the SID is resolved again next time.
    CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kLocalAclKey, name.c_str(), sid.c_str());
  }
  return hr;
}

HRESULT CBrevantSecAttributes::CreateSD() {
  const DWORD start = GetTickCount();
  if (!g_domainChecked.load()) {
    LPWSTR domain = nullptr;
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    if (NetGetJoinInformation(nullptr, &domain, &status) == NERR_Success &&
        status == NetSetupDomainName) {
      g_domainJoined.store(true);
    }
    if (domain != nullptr) NetApiBufferFree(domain);
    // Set after g_domainJoined, so a thread that sees the check as done also sees its answer.
    g_domainChecked.store(true);
  }

  ClearSD();
  nLength = sizeof(SECURITY_ATTRIBUTES);
  bInheritHandle = TRUE;
  lpSecurityDescriptor = nullptr;
  m_sddl.clear();

  AccountSidMap accounts;
  ReadLocalACLFromRegistry(accounts);
  std::u16string sddl;
  HRESULT hr = CreateAccessSDDLStringFor(accounts, sddl);
  // Three outcomes: S_OK with accounts extends the list, S_FALSE replaces it with the fallback,
  // and a failure skips both branches and leaves the descriptor null.
  if (hr == S_OK && !accounts.empty()) {
    sddl += u"(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";
    if (g_domainJoined.load()) sddl += u"(A;OICI;GA;;;DA)";
  } else if (hr == S_FALSE) {
    // No account configured: the local system, the administrators and the
    // product's group, rather than a list that would open the object to all.
    sddl = u"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";
    const std::u16string group = ProductGroupSidText();
    // Without a SID the entry is left out, since an entry with an empty trustee would spoil the
    // whole SDDL text.
    if (!group.empty()) sddl += u"(A;OICI;GA;;;" + group + u")";
    hr = S_OK;
  }
  if (SUCCEEDED(hr)) {
    // The conversion's outcome is read back from m_hr, so an earlier value is cleared first.
    m_hr = S_OK;
    lpSecurityDescriptor = CreateSDFromSDDL(sddl);
    hr = m_hr;
    if (lpSecurityDescriptor != nullptr) m_sddl = sddl;
  }
  // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms,
  // which is over 20 and traced as a warning.
  const DWORD elapsed = GetTickCount() - start;
  if (FAILED(hr) || elapsed > 20) {
    internal::Trace(FAILED(hr) ? internal::kTypeError : internal::kTypeWarning,
                    internal::kLevelSecurityAndRegistry,
                    u"CBrevantSecAttributes::CreateSD '%ls', Accounts:%d, (%.3f s) hr:0x%X, (%ls)",
                    sddl.empty() ? u"NULLDACL" : sddl.c_str(), static_cast<int>(accounts.size()),
                    static_cast<double>(elapsed) / 1000.0, hr, HResultText(hr).c_str());
  }
  return hr;
}

}  // namespace zyl
