// zylpsk: sets the pre-shared key of the TCP transport's secured mode from a
// pass phrase, for administrators and setup scripts. Every computer that
// talks to another in that mode without certificates needs the same pass
// phrase.
//
//   zylpsk set      (the pass phrase is read from stdin: one line, not echoed
//                    on a terminal)
//   zylpsk clear
//   zylpsk status
//
// The key is derived from the pass phrase as the transport expects it and
// stored protected with the machine key; the pass phrase is never stored,
// never taken from the command line (where other users of the computer could
// read it) and never printed. After a change the discovery settings'
// revision is raised, so running programs read the new key.
//
// The exit code is 0 on success, else the Win32 error code (cut to 8 bits by
// the system); the error is also printed to stderr as its number.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/security/bcrypt_api.h"
#include "common/security/psk_setting.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "tools/common/secret_line.h"

namespace {

constexpr size_t kMostPassPhraseChars = 1024;
constexpr const WCHAR* kRevisionKey =
    u"Software\\Wow6432Node\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings";

int Usage() {
  std::fprintf(stderr,
               "usage: zylpsk set      (pass phrase on stdin)\n"
               "       zylpsk clear\n"
               "       zylpsk status\n");
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

int Refuse(const char* why) {
  std::fprintf(stderr, "zylpsk: %s\n", why);
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

int Fail(const char* what, HRESULT hr) {
  const DWORD error = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : ERROR_GEN_FAILURE;
  std::fprintf(stderr, "zylpsk: %s failed: error %u (0x%08X)\n", what, static_cast<unsigned>(error),
               static_cast<unsigned>(hr));
  return error == 0 ? 1 : static_cast<int>(error);
}

void Wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// Raises the revision that the transport and the central client watch.
HRESULT RaiseRevision() {
  DWORD revision = 0;
  DWORD size = sizeof revision;
  RegGetValueW(HKEY_LOCAL_MACHINE, kRevisionKey, u"Revision", RRF_RT_REG_DWORD, nullptr, &revision,
               &size);
  ++revision;
  const LSTATUS st = RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRevisionKey, u"Revision", REG_DWORD,
                                     &revision, sizeof revision);
  return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(st));
}

int Set() {
  std::string phrase;
  if (!zyl::tools::ReadSecretLine("Pass phrase: ", &phrase)) return Refuse("no pass phrase on stdin");
  std::u16string wide;
  const bool valid = !phrase.empty() && phrase.size() <= kMostPassPhraseChars &&
                     phrase.find('\0') == std::string::npos &&
                     zyl::platform::Utf8ToUtf16(phrase, &wide);
  Wipe(phrase);
  if (!valid) {
    explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
    return Refuse("the pass phrase must be UTF-8 text of 1 to 1024 bytes");
  }
  zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  zyl::tcp::SecretBytes key;
  const bool derived = zyl::tcp::DerivePreSharedKey(api, wide, &key);
  explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
  if (!derived) return Fail("deriving the key", E_FAIL);
  HRESULT hr = zyl::tcp::WritePreSharedKey(key);
  if (FAILED(hr)) return Fail("storing the key", hr);
  hr = RaiseRevision();
  if (FAILED(hr)) return Fail("raising the settings revision", hr);
  std::printf("pre-shared key stored\n");
  return 0;
}

int Clear() {
  HRESULT hr = zyl::tcp::WritePreSharedKey({});
  if (FAILED(hr)) return Fail("removing the key", hr);
  hr = RaiseRevision();
  if (FAILED(hr)) return Fail("raising the settings revision", hr);
  std::printf("pre-shared key removed\n");
  return 0;
}

int Status() {
  zyl::tcp::SecuritySetting setting;
  const HRESULT hr = zyl::tcp::ReadSecuritySetting(&setting);
  const bool opened = SUCCEEDED(hr);
  std::printf("security level: %s\n", opened && setting.secured ? "secured" : "plain");
  std::printf("pre-shared key: %s\n", opened && !setting.psk.empty() ? "configured" : "none");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Usage();
  const std::string command = argv[1];
  if (command == "set") return Set();
  if (command == "clear") return Clear();
  if (command == "status") return Status();
  return Usage();
}
