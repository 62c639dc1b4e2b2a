#include "transport/tcp/security/server_cert_selection.h"

#include <vector>

#include "common/security/security_trace.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"
#include "platform/registry/computer_name.h"
#include "transport/tcp/security/sspi_cred_ssp.h"

namespace zyl::tcp {

namespace {

constexpr DWORD kMaxNameChars = 4000;
constexpr DWORD kNameFlags = CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG;

std::string Utf8(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

// The X.500 string of a name blob, or nothing (with the last error) when it
// cannot be built.
bool NameString(PCERT_NAME_BLOB name, std::u16string* out) {
  std::vector<WCHAR> buffer(kMaxNameChars + 1);
  const DWORD chars =
      CertNameToStrW(X509_ASN_ENCODING, name, kNameFlags, buffer.data(), kMaxNameChars);
  if (chars == 0) return false;
  out->assign(buffer.data());
  return true;
}

void AppendNames(PCCERT_CONTEXT cert, const char16_t* subject_label, const char16_t* issuer_label,
                 std::u16string* text) {
  std::u16string subject, issuer;
  if (!NameString(&cert->pCertInfo->Subject, &subject)) {
    *text += zyl::platform::FormatW(u"**** Error 0x%x building subject name\n", GetLastError());
  }
  *text += zyl::platform::FormatW(subject_label, subject.c_str());
  if (!NameString(&cert->pCertInfo->Issuer, &issuer)) {
    *text += zyl::platform::FormatW(u"**** Error 0x%x building issuer name\n", GetLastError());
  }
  *text += zyl::platform::FormatW(issuer_label, issuer.c_str());
}

}  // namespace

bool TraceCertChain(PCCERT_CONTEXT cert, bool client, std::u16string* text) {
  *text += u"CertChain\n";
  if (cert == nullptr) return false;
  AppendNames(cert, client ? u"Client subject: %s\n" : u"Server subject: %s\n",
              client ? u"Client issuer: %s\n" : u"Server issuer: %s\n", text);
  bool found = false;
  PCCERT_CONTEXT current = cert;
  // Bounded: a store is finite, and a loop of issuers would repeat names.
  for (int depth = 0; depth < 32; ++depth) {
    DWORD flags = 0;
    PCCERT_CONTEXT issuer =
        CertGetIssuerCertificateFromStore(cert->hCertStore, current, nullptr, &flags);
    if (issuer == nullptr) {
      *text += zyl::platform::FormatW(u"**** Error 0x%x CertGetIssuerCertificateFromStore\n",
                                      GetLastError());
      break;
    }
    AppendNames(issuer, u"CA subject: %s\n", u"CA issuer: %s\n", text);
    if (current != cert) CertFreeCertificateContext(current);
    current = issuer;
    found = true;
  }
  if (current != cert) CertFreeCertificateContext(current);
  return found;
}

std::u16string GetCertSubjectString(PCCERT_CONTEXT cert) {
  const DWORD chars =
      CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (chars == 0) {
    SecurityTrace(kTraceInfo, 1, "GetCertSubjectString - CertGetNameString 1 failed");
    return {};
  }
  std::vector<WCHAR> buffer(chars);
  if (CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer.data(), chars) ==
      0) {
    SecurityTrace(kTraceInfo, 1, "GetCertSubjectString - CertGetNameString 2 failed");
    return {};
  }
  return std::u16string(buffer.data());
}

bool CSSPICredSSP::AddServerCertInfo(SCHANNEL_CRED* record) {
  if (record == nullptr) return false;
  DWORD size = 0;
  if (!GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size) &&
      GetLastError() != ERROR_MORE_DATA) {
    SecurityTrace(kTraceInfo, 1,
                  "CSSPICredSSP::AddServerCertInfo - GetComputerNameEx failed: 0x%08x",
                  static_cast<unsigned>(GetLastError()));
    return false;
  }
  std::u16string name(size, u'\0');
  if (!GetComputerNameExW(ComputerNameDnsFullyQualified, name.data(), &size)) {
    SecurityTrace(kTraceInfo, 1,
                  "CSSPICredSSP::AddServerCertInfo - GetComputerNameEx failed: 0x%08x",
                  static_cast<unsigned>(GetLastError()));
    return false;
  }
  name.resize(size);
  SecurityTrace(kTraceInfo, 1,
                "CSSPICredSSP::AddServerCertInfo - look for cert with subject name = %s",
                Utf8(name).c_str());
  if (name.empty()) return false;

  auto* array = static_cast<PCCERT_CONTEXT*>(LocalAlloc(LPTR, sizeof(PCCERT_CONTEXT)));
  if (array == nullptr) {
    SecurityTrace(kTraceInfo, 1, "CSSPICredSSP::AddServerCertInfo - Cert context alloc failed");
    return false;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
  if (store == nullptr) {
    SecurityTrace(kTraceInfo, 1,
                  "CSSPICredSSP::AddServerCertInfo - Unable to open cert store: 0x%08x",
                  static_cast<unsigned>(GetLastError()));
    LocalFree(array);
    return false;
  }

  PCCERT_CONTEXT accepted = nullptr;
  PCCERT_CONTEXT candidate = nullptr;
  while ((candidate = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR,
                                                 name.c_str(), candidate)) != nullptr) {
    std::u16string info = GetCertSubjectString(candidate) + u"\n";
    const bool has_issuer = TraceCertChain(candidate, false, &info);
    if (!has_issuer) {
      SecurityTrace(kTraceWarning, 1,
                    "CSSPICredSSP::AddServerCertInfo - No valid certificate found: cert Info %s",
                    Utf8(info).c_str());
      CertFreeCertificateContext(candidate);
      break;
    }
    SecurityTrace(kTraceInfo, 1,
                  "CSSPICredSSP::AddServerCertInfo - try with CERT_FIND_SUBJECT_STR: cert Info %s",
                  Utf8(info).c_str());
    DWORD usage_size = 0;
    if (!CertGetEnhancedKeyUsage(candidate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr,
                                 &usage_size) ||
        usage_size == 0) {
      continue;
    }
    auto* usage = static_cast<PCERT_ENHKEY_USAGE>(LocalAlloc(LPTR, usage_size));
    if (usage == nullptr) continue;
    if (CertGetEnhancedKeyUsage(candidate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage,
                                &usage_size)) {
      for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        const char* oid = usage->rgpszUsageIdentifier[i];
        SecurityTrace(
            kTraceInfo, 1,
            "CSSPICredSSP::AddServerCertInfo - check certificate with Usageidentifier(%d/%d) '%s'",
            static_cast<int>(i + 1), static_cast<int>(usage->cUsageIdentifier), oid);
        if (std::string_view(oid) == szOID_PKIX_KP_SERVER_AUTH) {
          SecurityTrace(kTraceInfo, 1,
                        "CSSPICredSSP::AddServerCertInfo - CERT_FIND_SUBJECT_STR: cert with "
                        "szOID_PKIX_KP_SERVER_AUTH "
                        "found: '%s', subject '%s' !",
                        oid, Utf8(GetCertSubjectString(candidate)).c_str());
          accepted = candidate;
          break;
        }
      }
    }
    LocalFree(usage);
    if (accepted != nullptr) break;
  }

  bool result = false;
  if (accepted != nullptr) {
    SecurityTrace(
        kTraceInfo, 1,
        "CSSPICredSSP::AddServerCertInfo - valid certificate for server authentication found");
    array[0] = accepted;
    record->cCreds = 1;
    record->paCred = array;
    record->dwCredFormat = 0;
    array = nullptr;
    result = true;
  } else {
    SecurityTrace(
        kTraceWarning, 1,
        "CSSPICredSSP::AddServerCertInfo - A valid certificate was not found in the store");
  }
  CertCloseStore(store, 0);
  if (array != nullptr) LocalFree(array);
  return result;
}

}  // namespace zyl::tcp
