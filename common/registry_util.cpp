#include "common/registry_util.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/diagnosis_link.h"
#include "common/hresult_exception.h"
#include "common/hresult_text.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/registry_kept.h"

namespace zyl {
namespace {

using internal::kLevelSecurityAndRegistry;
using internal::kTypeInfo;
using internal::kTypeWarning;

// One open key, closed at scope end.
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  LSTATUS Open(HKEY root, LPCWSTR path, REGSAM access) {
    return RegOpenKeyExW(root, path, 0, access, &key_);
  }
  LSTATUS Create(HKEY root, LPCWSTR path, REGSAM access) {
    return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_,
                           nullptr);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

LPCWSTR Text(LPCWSTR text) { return text != nullptr ? text : u""; }

// Traces a failed value operation "<op> - %s '%s' item:'%s' Failed, hr=0x%08X, %s".
void TraceValueFailure(DWORD type, const WCHAR* format, HKEY root, LPCWSTR path, LPCWSTR name,
                       HRESULT hr) {
  internal::Trace(type, kLevelSecurityAndRegistry, format, CRegistryUtil::HKEYToString(root),
                  Text(path), Text(name), hr, HResultText(hr).c_str());
}

void TraceIndexFailure(const WCHAR* format, HKEY root, LPCWSTR path, DWORD index, HRESULT hr) {
  internal::Trace(kTypeInfo, kLevelSecurityAndRegistry, format, CRegistryUtil::HKEYToString(root),
                  Text(path), static_cast<int>(index), hr, HResultText(hr).c_str());
}

void TraceKeyFailure(DWORD type, const WCHAR* format, HKEY root, LPCWSTR path, HRESULT hr) {
  internal::Trace(type, kLevelSecurityAndRegistry, format, CRegistryUtil::HKEYToString(root),
                  Text(path), hr, HResultText(hr).c_str());
}

DWORD ByteLength(LPCWSTR text) {
  std::size_t chars = 0;
  if (text != nullptr) {
    while (text[chars] != 0) ++chars;
  }
  return static_cast<DWORD>((chars + 1) * sizeof(WCHAR));
}

HRESULT WriteValue(HKEY root, LPCWSTR path, LPCWSTR name, DWORD type, const BYTE* data, DWORD bytes,
                   REGSAM access) {
  OpenKey key;
  LSTATUS status = key.Create(root, path, access);
  if (status == ERROR_SUCCESS) status = RegSetValueExW(key.get(), name, 0, type, data, bytes);
  return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// The name of the subkey at `index`; the end of the list is traced only when
// `trace_end` is set.
HRESULT EnumSubkey(const WCHAR* failure_format, HKEY root, LPCWSTR path, DWORD index,
                   WCHAR* buffer, DWORD chars, bool trace_end) {
  OpenKey key;
  LSTATUS status = key.Open(root, path, KEY_READ);
  if (status == ERROR_SUCCESS) status = RegEnumKeyW(key.get(), index, buffer, chars);
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND &&
      (trace_end || status != ERROR_NO_MORE_ITEMS)) {
    TraceIndexFailure(failure_format, root, path, index, hr);
  }
  return hr;
}

// The number of subkeys or of values of the key: the one count asked for
// (the other out-pointer is null).
HRESULT CountOf(const WCHAR* failure_format, HKEY root, LPCWSTR path, DWORD* subkeys,
                DWORD* values) {
  OpenKey key;
  LSTATUS status = key.Open(root, path, KEY_READ);
  if (status == ERROR_SUCCESS) {
    status = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, subkeys, nullptr, nullptr,
                              values, nullptr, nullptr, nullptr, nullptr);
  }
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    TraceKeyFailure(kTypeInfo, failure_format, root, path, hr);
  }
  return hr;
}

HRESULT CloneKeys(HKEY source, HKEY destination, HRESULT* inner_failure) {
  DWORD subkeys = 0, max_subkey = 0, values = 0, max_value_name = 0, max_data = 0;
  LSTATUS status = RegQueryInfoKeyW(source, nullptr, nullptr, nullptr, &subkeys, &max_subkey,
                                    nullptr, &values, &max_value_name, &max_data, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  const DWORD name_chars = (max_subkey > max_value_name ? max_subkey : max_value_name) + 1;
  std::unique_ptr<WCHAR[]> name(new (std::nothrow) WCHAR[name_chars]);
  std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[static_cast<std::size_t>(max_data) + 1]);
  if (!name || !data) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);

  for (DWORD i = 0; i < values; ++i) {
    DWORD chars = name_chars;
    DWORD type = 0;
    DWORD bytes = max_data + 1;
    status = RegEnumValueW(source, i, name.get(), &chars, nullptr, &type, data.get(), &bytes);
    if (status == ERROR_SUCCESS)
      status = RegSetValueExW(destination, name.get(), 0, type, data.get(), bytes);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    DWORD chars = name_chars;
    status = RegEnumKeyExW(source, i, name.get(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    OpenKey from;
    OpenKey to;
    status = from.Open(source, name.get(), KEY_READ);
    if (status == ERROR_SUCCESS) status = to.Create(destination, name.get(), KEY_WRITE);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    const HRESULT inner = CRegistryUtil::cloneBranch(from.get(), to.get());
    if (FAILED(inner) && SUCCEEDED(*inner_failure)) *inner_failure = inner;
  }
  return S_OK;
}

}  // namespace

namespace {

// What one read of a DWORD setting found: its value, or that the key or the
// value is missing (or the data longer than 4 bytes).
struct DwordRead {
  bool found = false;
  DWORD value = 0;
};

// The read of `name` under `path` of `root`; false when a failure other than
// a missing key was met (traced here, and to be met again next time).
bool ReadDword(HKEY root, LPCWSTR path, LPCWSTR name, DwordRead* read) {
  OpenKey key;
  const LSTATUS status = key.Open(root, path, KEY_READ);
  if (status != ERROR_SUCCESS) {
    if (status == ERROR_FILE_NOT_FOUND) return true;
    TraceValueFailure(kTypeInfo,
                      u"CRegistryUtil::getDWORD - %s '%s' item:'%s' Failed, hr=0x%08X, %s", root,
                      path, name, HRESULT_FROM_WIN32(static_cast<DWORD>(status)));
    return false;
  }
  DWORD bytes = sizeof(read->value);
  read->found = RegQueryValueExW(key.get(), name, nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&read->value), &bytes) == ERROR_SUCCESS;
  return true;
}

// The settings of the machine are read at every connection by several
// layers: their reads are kept while the registry is unchanged. (Other
// roots are read each time: a key handle's value may name another key
// later.)
platform::RegistryKeptTable<std::u16string, DwordRead>& KeptMachineDwords() {
  static auto* kept = new platform::RegistryKeptTable<std::u16string, DwordRead>(512);  // never destroyed
  return *kept;
}

}  // namespace

DWORD CRegistryUtil::getDWORD(HKEY root, LPCWSTR path, LPCWSTR name, DWORD default_value) {
  DwordRead read;
  if (root == HKEY_LOCAL_MACHINE) {
    std::u16string key = path ? path : u"";
    key.push_back(u'\0');
    if (name) key += name;
    read = KeptMachineDwords().Get(
        key, [&](DwordRead* out) { return ReadDword(root, path, name, out); });
  } else {
    ReadDword(root, path, name, &read);
  }
  return read.found ? read.value : default_value;
}

HRESULT CRegistryUtil::setDWORD(HKEY root, LPCWSTR path, LPCWSTR name, DWORD value) {
  const HRESULT hr = WriteValue(root, path, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                sizeof(value), KEY_ALL_ACCESS);
  if (FAILED(hr)) {
    TraceValueFailure(kTypeWarning,
                      u"CRegistryUtil::setDWORD - %s '%s' item:'%s' Failed, hr=0x%08X, %s", root,
                      path, name, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::getStr(HKEY root, LPCWSTR path, LPCWSTR name, WCHAR* buffer, DWORD chars) {
  OpenKey key;
  LSTATUS status = key.Open(root, path, KEY_READ);
  if (status == ERROR_SUCCESS) {
    DWORD bytes = chars * static_cast<DWORD>(sizeof(WCHAR));
    status = RegQueryValueExW(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                              &bytes);
  }
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    TraceValueFailure(kTypeInfo, u"CRegistryUtil::getStr - %s '%s' item:'%s' Failed, hr=0x%08X, %s",
                      root, path, name, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::getStr(HKEY root, LPCWSTR path, LPCWSTR name, BSTR* value) {
  if (value == nullptr) return E_POINTER;
  OpenKey key;
  LSTATUS status = key.Open(root, path, KEY_READ);
  DWORD bytes = 0;
  if (status == ERROR_SUCCESS)
    status = RegQueryValueExW(key.get(), name, nullptr, nullptr, nullptr, &bytes);
  if (status == ERROR_SUCCESS) {
    BSTR text = SysAllocStringByteLen(nullptr, bytes);
    if (text == nullptr) {
      status = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      DWORD read = bytes;
      status =
          RegQueryValueExW(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &read);
      if (status == ERROR_SUCCESS && read != bytes) {
        // The value shrank between the two reads: hand out exactly what was read.
        BSTR exact = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), read);
        SysFreeString(text);
        text = exact;
        if (text == nullptr) status = ERROR_NOT_ENOUGH_MEMORY;
      }
      if (status == ERROR_SUCCESS) {
        *value = text;
      } else {
        SysFreeString(text);
      }
    }
  }
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    TraceValueFailure(kTypeInfo, u"CRegistryUtil::getStr - %s '%s' item:'%s' Failed, hr=0x%08X, %s",
                      root, path, name, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::setStr(HKEY root, LPCWSTR path, LPCWSTR name, LPCWSTR value) {
  const WCHAR empty[1] = {0};
  const WCHAR* text = value != nullptr ? value : empty;
  const HRESULT hr = WriteValue(root, path, name, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                ByteLength(text), KEY_ALL_ACCESS);
  if (FAILED(hr)) {
    TraceValueFailure(kTypeWarning,
                      u"CRegistryUtil::setStr - %s '%s' item:'%s' Failed, hr=0x%08X, %s", root,
                      path, name, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::getBinary(HKEY root, LPCWSTR path, LPCWSTR name, BYTE* buffer,
                                 DWORD* bytes) {
  OpenKey key;
  LSTATUS status = key.Open(root, path, KEY_READ);
  if (status == ERROR_SUCCESS) {
    DWORD type = REG_NONE;
    status = RegQueryValueExW(key.get(), name, nullptr, &type, buffer, bytes);
    if (status == ERROR_SUCCESS && type != REG_BINARY) status = ERROR_INVALID_DATA;
  }
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    TraceValueFailure(kTypeInfo,
                      u"CRegistryUtil::getBinary - %s '%s' item:'%s' Failed, hr=0x%08X, %s", root,
                      path, name, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::setBinary(HKEY root, LPCWSTR path, LPCWSTR name, const BYTE* data,
                                 DWORD bytes) {
  const HRESULT hr = WriteValue(root, path, name, REG_BINARY, data, bytes, KEY_READ | KEY_WRITE);
  if (FAILED(hr)) {
    TraceValueFailure(kTypeWarning,
                      u"CRegistryUtil::setBinary - %s '%s' item:'%s' Failed, hr=0x%08X, %s", root,
                      path, name, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::getSubkeyName(HKEY root, LPCWSTR path, DWORD index, WCHAR* buffer,
                                     DWORD chars) {
  return EnumSubkey(u"CRegistryUtil::getSubkeyName - %s '%s' idx:%d Failed, hr=0x%08X, %s", root,
                    path, index, buffer, chars, false);
}

HRESULT CRegistryUtil::getNthSubkey(HKEY root, LPCWSTR path, DWORD index, WCHAR* buffer,
                                    DWORD chars) {
  return EnumSubkey(u"CRegistryUtil::getNthSubkey - %s '%s' idx:%d Failed, hr=0x%08X, %s", root,
                    path, index, buffer, chars, true);
}

HRESULT CRegistryUtil::getNumSubKeys(HKEY root, LPCWSTR path, DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return CountOf(u"CRegistryUtil::getNumSubKeys - %s '%s' Failed, hr=0x%08X, %s", root, path, count,
                 nullptr);
}

HRESULT CRegistryUtil::getNumValues(HKEY root, LPCWSTR path, DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return CountOf(u"CRegistryUtil::getNumValues - %s '%s' Failed, hr=0x%08X, %s", root, path, nullptr,
                 count);
}

HRESULT CRegistryUtil::getValueInfo(HKEY root, LPCWSTR path, DWORD index, BSTR* name, DWORD* type,
                                    DWORD* bytes) {
  OpenKey key;
  LSTATUS status = key.Open(root, path, KEY_READ);
  if (status == ERROR_SUCCESS) {
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[4096]);
    DWORD chars = 4096;
    DWORD value_type = REG_NONE;
    DWORD value_bytes = 0;
    status = RegEnumValueW(key.get(), index, buffer.get(), &chars, nullptr, &value_type, nullptr,
                           &value_bytes);
    if (status == ERROR_SUCCESS) {
      if (name != nullptr) {
        *name = SysAllocStringLen(buffer.get(), chars);
        if (*name == nullptr) status = ERROR_NOT_ENOUGH_MEMORY;
      }
      if (type != nullptr) *type = value_type;
      if (bytes != nullptr) *bytes = value_bytes;
    }
  }
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    TraceIndexFailure(u"CRegistryUtil::getValueInfo - %s '%s' idx:%d Failed, hr=0x%08X, %s", root,
                      path, index, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::deleteKey(HKEY root, LPCWSTR path) {
  const LSTATUS status = SHDeleteKeyW(root, path);
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    TraceKeyFailure(kTypeWarning, u"CRegistryUtil::deleteKey - %s '%s' Failed, hr=0x%08X, %s", root,
                    path, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::deleteValue(HKEY root, LPCWSTR path, LPCWSTR name) {
  const LSTATUS status = SHDeleteValueW(root, path, name);
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    TraceValueFailure(kTypeWarning,
                      u"CRegistryUtil::deleteValue - %s'%s' val:'%s' Failed, hr=0x%08X, %s", root,
                      path, name, hr);
  }
  return hr;
}

bool CRegistryUtil::keyExists(HKEY root, LPCWSTR path) {
  OpenKey key;
  const LSTATUS status = key.Open(root, path, KEY_READ);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    TraceKeyFailure(kTypeWarning, u"CRegistryUtil::keyExists - %s '%s' Failed, hr=0x%08X, %s", root,
                    path, HRESULT_FROM_WIN32(static_cast<DWORD>(status)));
  }
  return status == ERROR_SUCCESS;
}

bool CRegistryUtil::valueExists(HKEY root, LPCWSTR path, LPCWSTR name) {
  OpenKey key;
  const LSTATUS status = key.Open(root, path, KEY_READ);
  if (status != ERROR_SUCCESS) {
    if (status != ERROR_FILE_NOT_FOUND) {
      TraceValueFailure(kTypeInfo,
                        u"CRegistryUtil::valueExists - %s '%s' item:'%s' Failed, hr=0x%08X, %s",
                        root, path, name, HRESULT_FROM_WIN32(static_cast<DWORD>(status)));
    }
    return false;
  }
  BYTE data[4];
  DWORD bytes = sizeof(data);
  return RegQueryValueExW(key.get(), name, nullptr, nullptr, data, &bytes) == ERROR_SUCCESS;
}

HRESULT CRegistryUtil::key2XML(HKEY root, LPCWSTR path, LPCWSTR element, BSTR* xml) {
  OpenKey key;
  LSTATUS status = key.Open(root, path, KEY_READ);
  if (status != ERROR_SUCCESS) {
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    TraceKeyFailure(kTypeWarning, u"CRegistryUtil::key2XML - %s '%s' Failed, hr=0x%08X, %s", root,
                    path, hr);
    return hr;
  }
  constexpr DWORD kNameChars = 128;
  constexpr DWORD kDataBytes = 32768;
  std::u16string text = u"<";
  text += Text(element);
  text += u">";
  std::vector<WCHAR> name(kNameChars);
  // Two spare zero units so that any stored text ends within the buffer.
  std::vector<WCHAR> data(kDataBytes / sizeof(WCHAR) + 2);
  for (DWORD index = 0;; ++index) {
    DWORD chars = kNameChars;
    DWORD bytes = kDataBytes;
    DWORD type = REG_NONE;
    status = RegEnumValueW(key.get(), index, name.data(), &chars, nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (status != ERROR_SUCCESS) break;
    if (type != REG_SZ && type != REG_MULTI_SZ) continue;
    const std::size_t units = bytes / sizeof(WCHAR);
    data[units] = 0;
    const std::u16string value_name(name.data(), chars);
    text += u"<" + value_name + u">";
    text += data.data();  // up to the first terminator: the first string of a multi-string
    text += u"</" + value_name + u">";
  }
  if (status == ERROR_NO_MORE_ITEMS) status = ERROR_SUCCESS;
  text += u"</";
  text += Text(element);
  text += u">";
  BSTR result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (result == nullptr) throw CHResultException(E_OUTOFMEMORY);
  if (xml != nullptr) {
    *xml = result;
  } else {
    SysFreeString(result);
  }
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (FAILED(hr)) {
    TraceKeyFailure(kTypeWarning, u"CRegistryUtil::key2XML - %s '%s' Failed, hr=0x%08X, %s", root,
                    path, hr);
  }
  return hr;
}

HRESULT CRegistryUtil::cloneBranch(HKEY source, HKEY destination) {
  HRESULT inner_failure = S_OK;
  HRESULT hr = CloneKeys(source, destination, &inner_failure);
  if (SUCCEEDED(hr)) hr = inner_failure;
  if (FAILED(hr)) {
    internal::Trace(kTypeWarning, kLevelSecurityAndRegistry,
                    u"CRegistryUtil::cloneBranch - Failed, hr=0x%08X, %s", hr,
                    HResultText(hr).c_str());
  }
  return hr;
}

HRESULT CRegistryUtil::cloneBranch(HKEY source_root, LPCWSTR source_path, HKEY destination_root,
                                   LPCWSTR destination_path) {
  OpenKey source;
  OpenKey destination;
  LSTATUS status = source.Open(source_root, source_path, KEY_READ);
  if (status == ERROR_SUCCESS)
    status = destination.Create(destination_root, destination_path, KEY_ALL_ACCESS);
  HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (status == ERROR_SUCCESS) hr = cloneBranch(source.get(), destination.get());
  if (FAILED(hr)) {
    internal::Trace(kTypeWarning, kLevelSecurityAndRegistry,
                    u"CRegistryUtil::cloneBranch - %s '%s' -> %s '%s' Failed, hr=0x%08X, %s",
                    HKEYToString(source_root), Text(source_path), HKEYToString(destination_root),
                    Text(destination_path), hr, HResultText(hr).c_str());
  }
  return hr;
}

LPCWSTR CRegistryUtil::HKEYToString(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return u"HKCR";
  if (key == HKEY_CURRENT_USER) return u"HKCU";
  if (key == HKEY_LOCAL_MACHINE) return u"HKLM";
  if (key == HKEY_USERS) return u"HKUSERS";
  if (key == HKEY_PERFORMANCE_DATA) return u"HK_PER_DATA";
  if (key == HKEY_CURRENT_CONFIG) return u"HKCC";
  if (key == HKEY_DYN_DATA) return u"HK_DYN_DATA";
  if (key == HKEY_CURRENT_USER_LOCAL_SETTINGS) return u"HKCU_LOCAL_SETTINGS";
  return u"?";
}

}  // namespace zyl
