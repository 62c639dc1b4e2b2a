// What both RPC providers share besides the interface: the link to the
// diagnosis library (trace lines with type and level bits), the binding of
// the ping library by name, and their registry settings.
//
// Threads: OpenDiagnosis/CloseDiagnosis and BindPing/UnbindPing run in the
// library's attach and detach; everything else from any thread.
#pragma once

#include <string>

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace rpcpal {

// Type bits.
inline constexpr DWORD kError = 1, kWarning = 2, kInfo = 4;
// Level bits: 1 connections and listener, 2 message path, 8 alive and rundown, 256 message data.
inline constexpr DWORD kLevelConnection = 1, kLevelMessage = 2, kLevelAlive = 8, kLevelData = 256;

void OpenDiagnosis(const WCHAR* module, DiagnosisInfoCallbackW callback);
void CloseDiagnosis();
void WriteInformation(const std::u16string& text);
bool TraceEnabled(DWORD type, DWORD level);
void Trace(DWORD type, DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// "%d.%d.%d.%d" of an address with its first octet in the low byte.
std::string DottedAddress(DWORD address);
std::string Utf8(const WCHAR* text);

// The ping library's functions, bound by name; a binding without
// Cache_PingByIP or Cache_PingByName stays empty.
struct PingBinding {
  HMODULE module = nullptr;
  HRESULT (*Cache_PingByIP)(DWORD address) = nullptr;
  HRESULT (*Cache_PingByName)(const WCHAR* name) = nullptr;
  HRESULT (*Cache_PingByNameSecure)(const WCHAR* name) = nullptr;
  HRESULT (*ResolveName)(const WCHAR* name, DWORD* address) = nullptr;
  HRESULT (*GetHost)(BSTR* name, DWORD* address) = nullptr;
};
void BindPing(const WCHAR* library, PingBinding* binding);
void UnbindPing(PingBinding* binding);

// True when `name` is this computer's name (compared without case).
bool IsThisComputer(const WCHAR* name);

// A DWORD under HKLM, or the default when the key or value is missing.
DWORD ReadSetting(const WCHAR* key, const WCHAR* value, DWORD default_value);
// Debug mode (bit 0 of "Debug" under `key`); each reading writes a line to
// the debug output.
bool DebugModeOnTimeout(const WCHAR* key);

}  // namespace rpcpal
