#include "proxystub/core/interface_description.h"

#include <cstdio>

#include "platform/base/guid.h"
#include "platform/registry/registry_api.h"
#include "proxystub/core/registry_key_holder.h"
#include "proxystub/core/gen_mux_config.h"

namespace zyl::ferrox {
namespace {

constexpr const char16_t* kRoot1 = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\ProxyStub\\";
constexpr const char16_t* kRoot2 = u"SOFTWARE\\Wow6432Node\\HALVORN\\Shared Components\\ZYL\\ProxyStub\\";
constexpr DWORD kValueBytes = 1024;

// A string value (at most 1024 bytes); false when missing or longer.
bool ReadString(HKEY key, const char16_t* name, std::u16string* out) {
  char16_t buffer[kValueBytes / 2 + 1] = {};
  DWORD type = 0, size = kValueBytes;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  out->assign(buffer, size / 2);
  while (!out->empty() && out->back() == u'\0') out->pop_back();
  return true;
}

bool ReadNumber(HKEY key, const char16_t* name, unsigned long* out) {
  std::u16string text;
  if (!ReadString(key, name, &text) || text.empty()) return false;
  unsigned long v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
    if (v > 0xFFFFFFFFul) return false;
  }
  *out = v;
  return true;
}

// Method positions listed as REG_DWORD values of parent\sub get `mode`
// (only positions the configuration already lists for `iid`).
void ReadModes(CGenMuxConfig* config, HKEY parent, const std::u16string& sub, const IID& iid, uint32_t mode) {
  RegistryKeyHolder key;
  if (key.Open(parent, sub) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD chars = 256, type = 0, data = 0, size = sizeof data;
    LSTATUS rc = RegEnumValueW(key.get(), i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) continue;
    config->SetCallMode(iid, static_cast<int>(data), mode);
  }
}

void ReadCallModes(CGenMuxConfig* config, HKEY parent, const std::u16string& sub, const IID& iid) {
  if (!config || !config->HasCallModes(iid)) return;
  ReadModes(config, parent, sub, iid, 1);
  ReadModes(config, parent, u"SendInCallerThread", iid, 2);
}

bool ReadEntry(CGenMuxConfig* config, HKEY key, CTLBInfo* info) {
  bool ok = true;
  if (!ReadString(key, u"Path", &info->path) || info->path.empty()) {
    info->path.clear();
    unsigned long lcid = 0, major = 0, minor = 0;
    std::u16string libid;
    if (ReadNumber(key, u"LCID", &lcid)) info->lcid = static_cast<LCID>(lcid);
    bool have_libid = ReadString(key, u"LibID", &libid) && platform::ParseGuid(std::u16string_view(libid), &info->libid);
    bool have_major = have_libid && ReadNumber(key, u"verMajor", &major);
    if (have_major) info->major = static_cast<USHORT>(major);
    bool have_minor = have_major && ReadNumber(key, u"verMinor", &minor);
    if (have_minor) info->minor = static_cast<USHORT>(minor);
    ok = have_libid && have_major && have_minor;
  }
  RegistryKeyHolder server;
  if (server.Open(key, u"Server") == ERROR_SUCCESS) {
    char16_t name[256];
    char16_t data[kValueBytes / 2 + 1] = {};
    DWORD chars = 256, type = 0, size = kValueBytes;
    if (RegEnumValueW(server.get(), 0, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      std::u16string text(data, size / 2);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      if (platform::ParseGuid(std::u16string_view(text), &info->server_iid) && server.SubKeyCount())
        ReadCallModes(config, server.get(), text, info->server_iid);
    }
  }
  RegistryKeyHolder supported;
  if (supported.Open(key, u"SupportedIIDs") == ERROR_SUCCESS) {
    const bool has_subkeys = supported.SubKeyCount() > 0;
    for (DWORD i = 0;; ++i) {
      char16_t name[256];
      char16_t data[kValueBytes / 2 + 1] = {};
      DWORD chars = 256, type = 0, size = kValueBytes;
      LSTATUS rc = RegEnumValueW(supported.get(), i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      ok = rc == ERROR_SUCCESS && type == REG_SZ;
      if (!ok) break;  // the list ends where a value cannot be read
      std::u16string text(data, size / 2);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      GUID iid;
      if (!platform::ParseGuid(std::u16string_view(text), &iid)) break;
      info->supported.push_back(iid);
      if (has_subkeys) ReadCallModes(config, supported.get(), std::u16string(name, chars), iid);
    }
  }
  return ok;
}

}  // namespace

bool CInterfaceDescription::Load(const std::u16string& group) {
  group_ = group;
  entries_.clear();
  RegistryKeyHolder root;
  if (root.Open(HKEY_LOCAL_MACHINE, kRoot1 + group) != ERROR_SUCCESS &&
      root.Open(HKEY_LOCAL_MACHINE, kRoot2 + group) != ERROR_SUCCESS)
    return false;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(root.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    RegistryKeyHolder entry;
    if (entry.Open(root.get(), std::u16string(name, chars)) != ERROR_SUCCESS) break;
    CTLBInfo info;
    bool ok = ReadEntry(config_, entry.get(), &info);
    entries_.push_back(std::move(info));
    if (!ok) break;  // entries read up to here stay
  }
  return true;
}

bool CInterfaceDescription::IsServerIID(const IID& iid) const {
  for (const CTLBInfo& e : entries_)
    if (e.server_iid != GUID{} && e.server_iid == iid) return true;
  return false;
}

bool CInterfaceDescription::IsSupportedIID(const IID& iid) const {
  for (const CTLBInfo& e : entries_)
    for (const GUID& s : e.supported)
      if (s == iid) return true;
  return false;
}

int CInterfaceDescription::Classify(const IID& iid) const {
  return IsServerIID(iid) ? 1 : IsSupportedIID(iid) ? 2 : 0;
}

bool CInterfaceDescription::Supports(const IID& iid) const {
  if (Classify(iid)) return true;
  std::fprintf(stderr, "[Ferrox] IID %s is not supported 0x%08llx\n", platform::FormatGuidA(iid).c_str(),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  return false;
}

bool CInterfaceDescription::FindTypeLibrary(const IID& iid, GUID* libid, USHORT* major, USHORT* minor,
                                            LCID* lcid, std::u16string* path) const {
  if (!Classify(iid)) return false;
  for (const CTLBInfo& e : entries_) {
    bool covers = e.server_iid == iid && iid != GUID{};
    for (const GUID& s : e.supported) covers |= s == iid;
    if (!covers) continue;
    if (!e.path.empty()) {
      *path = e.path;
    } else {
      path->clear();
      *libid = e.libid;
      *major = e.major;
      *minor = e.minor;
      *lcid = e.lcid;
    }
    return true;
  }
  return false;
}

GUID CInterfaceDescription::GetServerIID() const {
  for (const CTLBInfo& e : entries_)
    if (e.server_iid != GUID{}) return e.server_iid;
  return GUID{};
}

}  // namespace zyl::ferrox
