/*
 * Works out the computer name from the registry and the host name and hands it out through the
 * Win32 calls. ComputerNameOf merges the two sources: a non-empty registry value goes before the
 * part taken from gethostname. The public functions pass its result to CopyResult, which keeps the
 * size protocol and gets from them the code for a short buffer. The registry values are kept for
 * the whole process, while the host name is asked for at each call.
 */
#include "platform/registry/computer_name.h"

#include <unistd.h>

#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/registry_kept.h"

namespace zyl::platform {
namespace {

constexpr const WCHAR* kComputerNameKey =
    u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const WCHAR* kTcpipKey = u"System\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// A REG_SZ value of HKLM, without terminator; empty when absent.
std::u16string ReadString(const WCHAR* key, const WCHAR* value) {
  // Sizes are in bytes here: a first call asks for the size, a second fetches the data. Below 2
  // bytes there is not even one UTF-16 unit.
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < 2) {
    return std::u16string();
  }
  std::u16string text(size / 2, u'\0');
  // If the value grew between the two calls, this one fails and the value counts as absent.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
      ERROR_SUCCESS) {
    return std::u16string();
  }
  text.resize(size / 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

std::string HostName() {
  // The last byte is kept out of the call and stays zero, because gethostname need not terminate a
  // name that it cuts.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return "localhost";
  return host;
}

std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

template <class Char>
BOOL CopyResult(const std::basic_string<Char>& name, Char* buffer, LPDWORD size, DWORD too_small) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // For "BOX" the buffer needs 4 characters: *size becomes 3 on success and 4 on failure. A null
  // buffer takes the same way as a short one, so it can be used to ask for the size.
  if (!buffer || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(too_small);
    return FALSE;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
  buffer[name.size()] = 0;
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

// The names that the registry configures, read again only after a write to
// the registry: the name is asked for at every connection, and the three
// reads cost more than the rest of such a question.
struct ConfiguredNames {
  std::u16string computer;  // ComputerName
  std::u16string host;      // Tcpip Hostname
  std::u16string domain;    // Tcpip Domain
};

ConfiguredNames ReadConfiguredNames() {
  // As the object is not destroyed at exit, calls made during static destruction still find it.
  static RegistryKept<ConfiguredNames>* kept = new RegistryKept<ConfiguredNames>;  // never destroyed
  return kept->Get([] {
    return ConfiguredNames{ReadString(kComputerNameKey, u"ComputerName"),
                           ReadString(kTcpipKey, u"Hostname"), ReadString(kTcpipKey, u"Domain")};
  });
}

}  // namespace

bool ComputerNameOf(COMPUTER_NAME_FORMAT format, std::u16string* name, DWORD* error) {
  std::string host = HostName();
  // "box.lan" splits into the label "box" and the domain "lan". Without a dot, substr up to npos
  // takes the whole name.
  size_t dot = host.find('.');
  std::u16string label = Utf8ToUtf16Lossy(host.substr(0, dot));
  std::u16string domain = dot == std::string::npos ? u"" : Utf8ToUtf16Lossy(host.substr(dot + 1));
  ConfiguredNames names = ReadConfiguredNames();
  const std::u16string& configured = names.computer;
  // `names` is this call's own copy, so moving from it leaves the kept values intact.
  std::u16string dns_host = std::move(names.host);
  if (dns_host.empty()) dns_host = configured.empty() ? label : configured;
  std::u16string dns_domain = std::move(names.domain);
  if (dns_domain.empty()) dns_domain = domain;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      // A configured name is returned as stored; upper case and the cut to 15 characters apply to
      // the host name only.
      if (!configured.empty()) {
        *name = configured;
      } else {
        *name = Upper(label.substr(0, MAX_COMPUTERNAME_LENGTH));
      }
      return true;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      *name = dns_host;
      return true;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      *name = dns_domain;
      return true;
    // The dot is added only with a domain: "box" and "lan" give "box.lan", an empty domain gives
    // "box".
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      *name = dns_domain.empty() ? dns_host : dns_host + u"." + dns_domain;
      return true;
    default:
      *error = ERROR_INVALID_PARAMETER;
      return false;
  }
}

bool IsLocalComputerName(const WCHAR* name) {
  if (name == nullptr || name[0] == 0) return true;
  std::u16string s(name);
  while (!s.empty() && s[0] == u'\\') s.erase(0, 1);
  if (s == u".") return true;
  WCHAR local[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  return GetComputerNameW(local, &size) && _wcsicmp(local, s.c_str()) == 0;
}

}  // namespace zyl::platform

using zyl::platform::ComputerNameOf;
using zyl::platform::CopyResult;

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  std::u16string name;
  DWORD error = ERROR_SUCCESS;
  // The result needs no check, since this format cannot fail in ComputerNameOf.
  ComputerNameOf(ComputerNameNetBIOS, &name, &error);
  return CopyResult(name, buffer, size, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  std::u16string name;
  DWORD error = ERROR_SUCCESS;
  ComputerNameOf(ComputerNameNetBIOS, &name, &error);
  // Converted before the copy, so *size counts UTF-8 bytes.
  return CopyResult(zyl::platform::Utf16ToUtf8Lossy(name), buffer, size, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
  std::u16string name;
  DWORD error = ERROR_SUCCESS;
  if (!ComputerNameOf(format, &name, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return CopyResult(name, buffer, size, ERROR_MORE_DATA);
}

BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer, LPDWORD size) {
  std::u16string name;
  DWORD error = ERROR_SUCCESS;
  if (!ComputerNameOf(format, &name, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return CopyResult(zyl::platform::Utf16ToUtf8Lossy(name), buffer, size, ERROR_MORE_DATA);
}
