#include "commlib/reg_data.h"

#include <cstddef>

#include "platform/module/string_resource.h"

namespace {

constexpr size_t kPathElements = 260;

template <typename Char>
size_t Length(const Char* text) {
  size_t n = 0;
  while (text[n] != Char{}) ++n;
  return n;
}

// path = key + "\" + subkey, all within kPathElements with the terminator.
template <typename Char>
bool Join(Char (&path)[kPathElements], const Char* key, const Char* subkey) {
  size_t key_length = Length(key);
  size_t subkey_length = Length(subkey);
  if (key_length + 1 + subkey_length + 1 > kPathElements) return false;
  for (size_t i = 0; i < key_length; ++i) path[i] = key[i];
  path[key_length] = Char('\\');
  for (size_t i = 0; i < subkey_length; ++i) path[key_length + 1 + i] = subkey[i];
  path[key_length + 1 + subkey_length] = Char{};
  return true;
}

// The Windows-API calls that differ between the wide and the ANSI twin.
struct WideApi {
  using Char = WCHAR;
  static int LoadString(HINSTANCE m, UINT id, Char* b, int n) { return LoadStringW(m, id, b, n); }
  static LSTATUS CreateKey(HKEY root, const Char* path, HKEY* key) { return RegCreateKeyW(root, path, key); }
  static LSTATUS OpenKey(HKEY root, const Char* path, HKEY* key) { return RegOpenKeyExW(root, path, 0, KEY_READ, key); }
  static LSTATUS SetValue(HKEY key, const Char* name, DWORD type, const BYTE* data, DWORD bytes) {
    return RegSetValueExW(key, name, 0, type, data, bytes);
  }
  static LSTATUS QueryValue(HKEY key, const Char* name, DWORD* type, BYTE* data, DWORD* bytes) {
    return RegQueryValueExW(key, name, nullptr, type, data, bytes);
  }
};

struct AnsiApi {
  using Char = char;
  static int LoadString(HINSTANCE m, UINT id, Char* b, int n) { return LoadStringA(m, id, b, n); }
  static LSTATUS CreateKey(HKEY root, const Char* path, HKEY* key) { return RegCreateKeyA(root, path, key); }
  static LSTATUS OpenKey(HKEY root, const Char* path, HKEY* key) { return RegOpenKeyExA(root, path, 0, KEY_READ, key); }
  static LSTATUS SetValue(HKEY key, const Char* name, DWORD type, const BYTE* data, DWORD bytes) {
    return RegSetValueExA(key, name, 0, type, data, bytes);
  }
  static LSTATUS QueryValue(HKEY key, const Char* name, DWORD* type, BYTE* data, DWORD* bytes) {
    return RegQueryValueExA(key, name, nullptr, type, data, bytes);
  }
};

// One implementation of the twins' operations, over the module and root key
// of an object.
template <typename Api>
class RegData {
 public:
  using Char = typename Api::Char;
  RegData(HINSTANCE module, HKEY root) : module_(module), root_(root) {}

  int WriteValue(const Char* key_path, const Char* value_name, DWORD type, const void* data, DWORD data_bytes) {
    HKEY key = nullptr;
    if (Api::CreateKey(root_, key_path, &key) != ERROR_SUCCESS) return 0;
    LSTATUS status = Api::SetValue(key, value_name, type, static_cast<const BYTE*>(data), data_bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 1 : 0;
  }

  int ReadValue(const Char* key_path, const Char* value_name, DWORD type, void* buffer, DWORD buffer_bytes) {
    HKEY key = nullptr;
    if (Api::OpenKey(root_, key_path, &key) != ERROR_SUCCESS) return 0;
    DWORD stored_type = 0;
    DWORD size = buffer_bytes;
    LSTATUS status = Api::QueryValue(key, value_name, &stored_type, static_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && stored_type == type ? 1 : 0;
  }

  int WriteString(UINT subkey_id, UINT value_id, UINT key_id, const Char* text) {
    Char path[kPathElements];
    Char name[kPathElements];
    if (text == nullptr || !Names(subkey_id, value_id, key_id, path, name)) return 0;
    DWORD bytes = static_cast<DWORD>((Length(text) + 1) * sizeof(Char));
    return WriteValue(path, name, REG_SZ, text, bytes);
  }

  int WriteDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD value) {
    Char path[kPathElements];
    Char name[kPathElements];
    if (!Names(subkey_id, value_id, key_id, path, name)) return 0;
    return WriteValue(path, name, REG_DWORD, &value, sizeof(value));
  }

  int ReadString(UINT subkey_id, UINT value_id, UINT key_id, Char* buffer, DWORD buffer_bytes) {
    Char path[kPathElements];
    Char name[kPathElements];
    if (!Names(subkey_id, value_id, key_id, path, name)) return 0;
    return ReadValue(path, name, REG_SZ, buffer, buffer_bytes);
  }

  int ReadString(const Char* key_path, const Char* value_name, Char* buffer, DWORD buffer_bytes) {
    if (key_path == nullptr || value_name == nullptr) return 0;
    return ReadValue(key_path, value_name, REG_SZ, buffer, buffer_bytes);
  }

  int ReadDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
    Char path[kPathElements];
    Char name[kPathElements];
    if (!Names(subkey_id, value_id, key_id, path, name)) {
      value = default_value;
      return 0;
    }
    return ReadDWord(path, name, value, default_value);
  }

  int ReadDWord(const Char* key_path, const Char* value_name, DWORD& value, DWORD default_value) {
    DWORD read = 0;
    if (key_path == nullptr || value_name == nullptr ||
        ReadValue(key_path, value_name, REG_DWORD, &read, sizeof(read)) == 0) {
      value = default_value;
      return 0;
    }
    value = read;
    return 1;
  }

  int UpdateString(UINT subkey_id, UINT value_id, UINT key_id, Char* buffer, DWORD buffer_bytes,
                   const Char* default_text) {
    if (ReadString(subkey_id, value_id, key_id, buffer, buffer_bytes) != 0) return 1;
    return WriteString(subkey_id, value_id, key_id, default_text);
  }

  int UpdateDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
    if (ReadDWord(subkey_id, value_id, key_id, value, default_value) != 0) return 1;
    return WriteDWord(subkey_id, value_id, key_id, value);
  }

 private:
  bool Names(UINT subkey_id, UINT value_id, UINT key_id, Char (&path)[kPathElements],
             Char (&name)[kPathElements]) const {
    Char key[kPathElements];
    Char subkey[kPathElements];
    if (Api::LoadString(module_, key_id, key, static_cast<int>(kPathElements)) == 0) return false;
    if (Api::LoadString(module_, subkey_id, subkey, static_cast<int>(kPathElements)) == 0) return false;
    if (!Join(path, key, subkey)) return false;
    return Api::LoadString(module_, value_id, name, static_cast<int>(kPathElements)) != 0;
  }

  HINSTANCE module_;
  HKEY root_;
};

}  // namespace

// ---- CRegDataW ----

CRegDataW::CRegDataW(HINSTANCE module) : module_(module), root_(HKEY_CURRENT_USER) {}
CRegDataW::CRegDataW(HINSTANCE module, HKEY root) : module_(module), root_(root) {}
CRegDataW::~CRegDataW() = default;

int CRegDataW::WriteRegString(UINT subkey_id, UINT value_id, UINT key_id, LPCWSTR text) {
  return RegData<WideApi>(module_, root_).WriteString(subkey_id, value_id, key_id, text);
}
int CRegDataW::WriteRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD value) {
  return RegData<WideApi>(module_, root_).WriteDWord(subkey_id, value_id, key_id, value);
}
int CRegDataW::ReadRegString(UINT subkey_id, UINT value_id, UINT key_id, LPWSTR buffer, DWORD buffer_bytes) {
  return RegData<WideApi>(module_, root_).ReadString(subkey_id, value_id, key_id, buffer, buffer_bytes);
}
int CRegDataW::ReadRegString(LPCWSTR key_path, LPCWSTR value_name, LPWSTR buffer, DWORD buffer_bytes) {
  return RegData<WideApi>(module_, root_).ReadString(key_path, value_name, buffer, buffer_bytes);
}
int CRegDataW::ReadRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
  return RegData<WideApi>(module_, root_).ReadDWord(subkey_id, value_id, key_id, value, default_value);
}
int CRegDataW::ReadRegDWord(LPCWSTR key_path, LPCWSTR value_name, DWORD& value, DWORD default_value) {
  return RegData<WideApi>(module_, root_).ReadDWord(key_path, value_name, value, default_value);
}
int CRegDataW::UpdateRegString(UINT subkey_id, UINT value_id, UINT key_id, LPWSTR buffer, DWORD buffer_bytes,
                               LPCWSTR default_text) {
  return RegData<WideApi>(module_, root_).UpdateString(subkey_id, value_id, key_id, buffer, buffer_bytes, default_text);
}
int CRegDataW::UpdateRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
  return RegData<WideApi>(module_, root_).UpdateDWord(subkey_id, value_id, key_id, value, default_value);
}
int CRegDataW::WriteValue(LPCWSTR key_path, LPCWSTR value_name, DWORD type, const void* data, DWORD data_bytes) {
  return RegData<WideApi>(module_, root_).WriteValue(key_path, value_name, type, data, data_bytes);
}
int CRegDataW::ReadValue(LPCWSTR key_path, LPCWSTR value_name, DWORD type, void* buffer, DWORD buffer_bytes) {
  return RegData<WideApi>(module_, root_).ReadValue(key_path, value_name, type, buffer, buffer_bytes);
}

// ---- CRegDataA ----

CRegDataA::CRegDataA(HINSTANCE module) : module_(module), root_(HKEY_CURRENT_USER) {}
CRegDataA::CRegDataA(HINSTANCE module, HKEY root) : module_(module), root_(root) {}
CRegDataA::~CRegDataA() = default;

int CRegDataA::WriteRegString(UINT subkey_id, UINT value_id, UINT key_id, LPCSTR text) {
  return RegData<AnsiApi>(module_, root_).WriteString(subkey_id, value_id, key_id, text);
}
int CRegDataA::WriteRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD value) {
  return RegData<AnsiApi>(module_, root_).WriteDWord(subkey_id, value_id, key_id, value);
}
int CRegDataA::ReadRegString(UINT subkey_id, UINT value_id, UINT key_id, LPSTR buffer, DWORD buffer_bytes) {
  return RegData<AnsiApi>(module_, root_).ReadString(subkey_id, value_id, key_id, buffer, buffer_bytes);
}
int CRegDataA::ReadRegString(LPCSTR key_path, LPCSTR value_name, LPSTR buffer, DWORD buffer_bytes) {
  return RegData<AnsiApi>(module_, root_).ReadString(key_path, value_name, buffer, buffer_bytes);
}
int CRegDataA::ReadRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
  return RegData<AnsiApi>(module_, root_).ReadDWord(subkey_id, value_id, key_id, value, default_value);
}
int CRegDataA::ReadRegDWord(LPCSTR key_path, LPCSTR value_name, DWORD& value, DWORD default_value) {
  return RegData<AnsiApi>(module_, root_).ReadDWord(key_path, value_name, value, default_value);
}
int CRegDataA::UpdateRegString(UINT subkey_id, UINT value_id, UINT key_id, LPSTR buffer, DWORD buffer_bytes,
                               LPCSTR default_text) {
  return RegData<AnsiApi>(module_, root_).UpdateString(subkey_id, value_id, key_id, buffer, buffer_bytes, default_text);
}
int CRegDataA::UpdateRegDWord(UINT subkey_id, UINT value_id, UINT key_id, DWORD& value, DWORD default_value) {
  return RegData<AnsiApi>(module_, root_).UpdateDWord(subkey_id, value_id, key_id, value, default_value);
}
int CRegDataA::WriteValue(LPCSTR key_path, LPCSTR value_name, DWORD type, const void* data, DWORD data_bytes) {
  return RegData<AnsiApi>(module_, root_).WriteValue(key_path, value_name, type, data, data_bytes);
}
int CRegDataA::ReadValue(LPCSTR key_path, LPCSTR value_name, DWORD type, void* buffer, DWORD buffer_bytes) {
  return RegData<AnsiApi>(module_, root_).ReadValue(key_path, value_name, type, buffer, buffer_bytes);
}
