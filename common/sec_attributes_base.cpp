#include "common/sec_attributes_base.h"

#include "common/diagnosis_link.h"
#include "common/hresult_text.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/win_time.h"
#include "platform/kernel/account_lookup.h"
#include "platform/kernel/security_descriptor.h"

namespace zyl {
namespace {

using internal::kLevelSecurityAndRegistry;

// The canonical text of a SID, or empty.
std::u16string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text) || text == nullptr) return {};
  std::u16string result(text);
  LocalFree(text);
  return result;
}

}  // namespace

CSecAttributesBase::CSecAttributesBase() : SECURITY_ATTRIBUTES{}, m_hr(S_OK) {
  nLength = sizeof(SECURITY_ATTRIBUTES);
  lpSecurityDescriptor = nullptr;
  bInheritHandle = FALSE;
}

CSecAttributesBase::~CSecAttributesBase() { ClearSD(); }

void* CSecAttributesBase::DetachSecurityDescriptor() {
  void* descriptor = lpSecurityDescriptor;
  lpSecurityDescriptor = nullptr;
  return descriptor;
}

void CSecAttributesBase::ClearSD() {
  if (lpSecurityDescriptor != nullptr) LocalFree(lpSecurityDescriptor);
  lpSecurityDescriptor = nullptr;
}

HRESULT CSecAttributesBase::IsLocalGroup(const std::u16string& name) {
  if (name.empty()) return E_INVALIDARG;
  LPBYTE info = nullptr;
  const NET_API_STATUS status = NetLocalGroupGetInfo(nullptr, name.c_str(), 1, &info);
  if (info != nullptr) NetApiBufferFree(info);
  if (status == NERR_Success) return S_OK;
  const HRESULT hr = HRESULT_FROM_WIN32(status);
  internal::Trace(internal::kTypeWarning, kLevelSecurityAndRegistry,
                  u"CSecAttributesBase::IsLocalGroup  - (%s), hr:0x%08X, %ls", name.c_str(), hr,
                  HResultText(hr).c_str());
  return hr;
}

HRESULT CSecAttributesBase::ConvertAccountNameToSID(const std::u16string& name,
                                                    std::u16string& sid) {
  const DWORD start = GetTickCount();
  PSID converted = nullptr;
  if (ConvertStringSidToSidW(name.c_str(), &converted) && converted != nullptr) {
    // Always the canonical text: it is what goes into the access list.
    std::u16string text = SidText(converted);
    LocalFree(converted);
    if (!text.empty()) {
      sid = text;
      return S_OK;
    }
  }
  const HRESULT group = IsLocalGroup(name);
  if (FAILED(group)) return group;

  BYTE sid_buffer[SECURITY_MAX_SID_SIZE] = {};
  DWORD sid_size = sizeof(sid_buffer);
  std::u16string domain(64, u'\0');
  DWORD domain_chars = static_cast<DWORD>(domain.size());
  SID_NAME_USE use = SidTypeUnknown;
  BOOL found = LookupAccountNameW(nullptr, name.c_str(), sid_buffer, &sid_size, domain.data(),
                                  &domain_chars, &use);
  if (!found && GetLastError() == ERROR_INSUFFICIENT_BUFFER && sid_size <= sizeof(sid_buffer)) {
    domain.assign(domain_chars + 1, u'\0');
    domain_chars = static_cast<DWORD>(domain.size());
    sid_size = sizeof(sid_buffer);
    found = LookupAccountNameW(nullptr, name.c_str(), sid_buffer, &sid_size, domain.data(),
                               &domain_chars, &use);
  }
  if (!found) {
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && sid_size > sizeof(sid_buffer)) {
      internal::Trace(
          internal::kTypeError, kLevelSecurityAndRegistry,
          u"CSecAttributesBase::ConvertAccountNameToSID - CSid::LoadAccount(%s) exception: 0x%x",
          name.c_str(), E_FAIL);
      return E_FAIL;
    }
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    const double seconds = static_cast<double>(GetTickCount() - start) / 1000.0;
    internal::Trace(internal::kTypeError, kLevelSecurityAndRegistry,
                    u"CSecAttributesBase::ConvertAccountNameToSID - LoadAccount(%s) failed "
                    u"(duration: %.3f s), hr:0x%x",
                    name.c_str(), seconds, hr);
    return hr;
  }
  std::u16string text = IsValidSid(sid_buffer) ? SidText(sid_buffer) : std::u16string();
  if (text.empty()) {
    internal::Trace(internal::kTypeWarning, kLevelSecurityAndRegistry,
                    u"CSecAttributesBase::ConvertAccountNameToSID - GetPSID for %s failed",
                    name.c_str());
    return S_OK;
  }
  sid = text;
  return S_OK;
}

HRESULT CSecAttributesBase::CreateAccessSDDLStringFor(const AccountSidMap& accounts,
                                                      std::u16string& sddl) {
  HRESULT result = S_FALSE;
  bool first = true;
  for (const auto& [account, stored_sid] : accounts) {
    const std::u16string name = account;
    std::u16string sid = stored_sid;
    HRESULT hr = S_OK;
    if (sid.empty()) hr = ConvertAccountNameToSID(name, sid);
    if (!sid.empty()) {
      if (first) {
        sddl = u"D:";
        first = false;
        result = S_OK;
      }
      const std::u16string entry = u"(A;OICI;GA;;;" + sid + u")";
      if (sddl.find(entry) == std::u16string::npos) sddl += entry;
    }
    if (first) result = hr;
  }
  return result;
}

void* CSecAttributesBase::CreateSDFromSDDL(const std::u16string& sddl) {
  void* descriptor = nullptr;
  BOOL ok = FALSE;
  if (sddl.empty()) {
    descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    ok = descriptor != nullptr &&
         InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(descriptor, TRUE, nullptr, FALSE);
  } else {
    ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr);
  }
  if (!ok) {
    const DWORD error = GetLastError();
    m_hr = HRESULT_FROM_WIN32(error != 0 ? error : ERROR_INVALID_PARAMETER);
    internal::Trace(internal::kTypeError, kLevelSecurityAndRegistry,
                    u"CSecAttributesBase::CreateSDFrom for %ls Failed: hr:0x%X, %ls", sddl.c_str(),
                    m_hr, HResultText(m_hr).c_str());
    if (descriptor != nullptr) LocalFree(descriptor);
    return nullptr;
  }
  return descriptor;
}

}  // namespace zyl
