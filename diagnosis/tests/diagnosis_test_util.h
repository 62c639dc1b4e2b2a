// Helpers of the diagnosis tests: registry settings of the diagnosis keys,
// reading the debugger-output file, and UTF conversion for assertions.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace zyl::diag::test {

// Writes DefaultLevel/DefaultType of `module` under the levels key of `root`
// (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER).
void SetModuleMasks(HKEY root, const std::u16string& module, DWORD level, DWORD type);
// Writes the trace-file values under the diagnosis key (HKLM).
void SetTraceFileSettings(const std::u16string& directory, DWORD on, DWORD size_kb, DWORD retain);
void SetDiagnosisDword(const char16_t* name, DWORD value);

std::string Utf8(const std::u16string& s);
std::u16string Utf16(const std::string& s);
std::string ReadFile(const std::string& path);

// Whether `text` has the shape `shape`: '9' stands for a digit, '_' for a
// digit or a blank, '+' for one or more digits, 'X' for an upper-case hex
// digit; every other character stands for itself.
bool MatchesShape(const std::string& text, const std::string& shape);

}  // namespace zyl::diag::test
