#include "platform/webhost/negotiate_gate.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <vector>

#include "platform/base/utf.h"

namespace {

constexpr char kScheme[] = "Negotiate";
// Larger tokens are refused unread (a Kerberos ticket with a large PAC stays
// well below).
constexpr size_t kMostTokenText = 48 * 1024;

bool DecodeBase64(const std::string& text, std::vector<unsigned char>* out) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > kMostTokenText) return false;
  out->resize(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t padding = 0;
  if (text[text.size() - 1] == '=') ++padding;
  if (text[text.size() - 2] == '=') ++padding;
  out->resize(static_cast<size_t>(n) - padding);
  return !out->empty();
}

std::string EncodeBase64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

CNegotiateGate::CNegotiateGate() { SecInvalidateHandle(&credentials_); }

CNegotiateGate::~CNegotiateGate() {
  if (SecIsValidHandle(&credentials_)) FreeCredentialsHandle(&credentials_);
}

bool CNegotiateGate::Start(std::string* error) {
  const SECURITY_STATUS s =
      AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"Negotiate"), SECPKG_CRED_INBOUND, nullptr, nullptr,
                                nullptr, nullptr, &credentials_, nullptr);
  if (s == SEC_E_OK) return true;
  SecInvalidateHandle(&credentials_);
  char text[80];
  std::snprintf(text, sizeof text, "no Negotiate credentials of the host (0x%08X)", static_cast<unsigned>(s));
  *error = text;
  return false;
}

CNegotiateGate::Outcome CNegotiateGate::Check(const std::string& authorization) const {
  Outcome outcome;
  constexpr size_t scheme_length = sizeof kScheme - 1;
  if (!SecIsValidHandle(&credentials_) || authorization.size() <= scheme_length + 1 ||
      strncasecmp(authorization.c_str(), kScheme, scheme_length) != 0 || authorization[scheme_length] != ' ')
    return outcome;
  size_t at = scheme_length;
  while (at < authorization.size() && authorization[at] == ' ') ++at;
  std::vector<unsigned char> token;
  if (!DecodeBase64(authorization.substr(at), &token)) return outcome;

  SecBuffer in_buffer{static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, token.data()};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in_buffer};
  SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buffer};
  CtxtHandle context;
  SecInvalidateHandle(&context);
  ULONG attributes = 0;
  CredHandle credentials = credentials_;
  const SECURITY_STATUS s = AcceptSecurityContext(&credentials, nullptr, &in_desc, ASC_REQ_ALLOCATE_MEMORY,
                                                  SECURITY_NATIVE_DREP, &context, &out_desc, &attributes, nullptr);
  if (s == SEC_E_OK) {
    SecPkgContext_NamesW names{};
    if (QueryContextAttributesW(&context, SECPKG_ATTR_NAMES, &names) == SEC_E_OK && names.sUserName) {
      if (!zyl::platform::Utf16ToUtf8(names.sUserName, &outcome.user)) outcome.user.clear();
      FreeContextBuffer(names.sUserName);
    }
    outcome.accepted = !outcome.user.empty();
    if (out_buffer.pvBuffer && out_buffer.cbBuffer > 0)
      outcome.reply_token = EncodeBase64(static_cast<const unsigned char*>(out_buffer.pvBuffer), out_buffer.cbBuffer);
  }
  if (out_buffer.pvBuffer) FreeContextBuffer(out_buffer.pvBuffer);
  if (SecIsValidHandle(&context)) DeleteSecurityContext(&context);
  return outcome;
}
