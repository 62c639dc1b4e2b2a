#include "diagnosis/tests/diagnosis_test_util.h"

#include <fstream>
#include <sstream>

#include "diagnosis/connection_object.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"

namespace zyl::diag::test {

namespace {
HKEY Create(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}
void SetDword(HKEY key, const char16_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}
}  // namespace

void SetModuleMasks(HKEY root, const std::u16string& module, DWORD level, DWORD type) {
  HKEY key = Create(root, std::u16string(kLevelsKey) + u"\\" + module);
  SetDword(key, u"DefaultLevel", level);
  SetDword(key, u"DefaultType", type);
  RegCloseKey(key);
}

void SetTraceFileSettings(const std::u16string& directory, DWORD on, DWORD size_kb, DWORD retain) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kDiagnosisKey);
  RegSetValueExW(key, u"LogFileDirectory", 0, REG_SZ, reinterpret_cast<const BYTE*>(directory.c_str()),
                 static_cast<DWORD>((directory.size() + 1) * 2));
  SetDword(key, u"TraceToFile", on);
  SetDword(key, u"MaxLogFileSizeKb", size_kb);
  SetDword(key, u"MaxLogFileToRetain", retain);
  RegCloseKey(key);
}

void SetDiagnosisDword(const char16_t* name, DWORD value) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kDiagnosisKey);
  SetDword(key, name, value);
  RegCloseKey(key);
}

std::string Utf8(const std::u16string& s) { return platform::Utf16ToUtf8Lossy(s); }

std::u16string Utf16(const std::string& s) { return platform::Utf8ToUtf16Lossy(s); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool MatchesShape(const std::string& text, const std::string& shape) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t t = 0;
  for (char want : shape) {
    if (want == '+') {
      if (t >= text.size() || !digit(text[t])) return false;
      while (t < text.size() && digit(text[t])) ++t;
      continue;
    }
    if (t >= text.size()) return false;
    const char c = text[t++];
    bool ok;
    switch (want) {
      case '9': ok = digit(c); break;
      case '_': ok = digit(c) || c == ' '; break;
      case 'X': ok = digit(c) || (c >= 'A' && c <= 'F'); break;
      default: ok = c == want; break;
    }
    if (!ok) return false;
  }
  return t == text.size();
}

}  // namespace zyl::diag::test
