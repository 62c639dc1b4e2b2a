// Small services that several parts of the agent share: the
// security-by-default check, IPv4 address texts, formatting, the cached
// computer name, 64-bit atomic counters, the shutdown flag, and the tests and
// edits of the header bytes of an encoded discovery telegram.
//
// IPv4 addresses are 32-bit values in network byte order: the first number
// of the dotted text is the lowest byte. Texts are cut to the caller's room,
// never written past it. Every function may be called from any thread.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/base/types.h"

namespace zyl::agent {

// HKLM key of the discovery settings and its security subkey.
inline constexpr const WCHAR* kDiscoveryKey = u"Software\\Halvorn\\ZYL\\Discovery";
inline constexpr const WCHAR* kDiscoverySecurityKey = u"Software\\Halvorn\\ZYL\\Discovery\\Security";

// True while the user must still confirm the adapter and the security
// settings (security by default on, no remote-communication choice made, no
// secure communication). On the way it settles SecureCommunication from the
// security level and RemoteCommunication where no confirmation is needed.
bool IsSecurityByDefaultPending();

// "a.b.c.d"; false (and an empty text where there is room) when it does not
// fit into `room` characters.
bool AddressToText(DWORD address, WCHAR* text, size_t room);
std::u16string AddressString(DWORD address);
// Nonzero when the text is longer than 6 characters and reads as four
// numbers separated by dots that are not all zero.
int LooksLikeAddress(const WCHAR* text);
// "192.168.17.0/24": the address AND the mask, then the prefix length (bits
// up to and including the mask's lowest set bit, counted from the top).
void SubnetText(DWORD address, DWORD mask, WCHAR* text, size_t room);
// Dotted text to an address; false for anything but four numbers 0..255.
bool TextToAddress(const WCHAR* text, DWORD* address);

// printf-style (Windows rules) into a new BSTR; null when it does not fit
// into 99 × 16384 characters.
BSTR FormatToString(const WCHAR* format, ...);

// The computer name, read once (at most 255 characters).
const WCHAR* LocalComputerName();

bool StartsWithNoCase(const char* prefix, const char* text);
bool StartsWithNoCase(const WCHAR* prefix, const WCHAR* text);

LONGLONG AtomicIncrement64(LONGLONG* counter);
LONGLONG AtomicRead64(LONGLONG* counter);

// Set by the service control handler on shutdown and pre-shutdown.
bool IsSystemShuttingDown();
void SetSystemShuttingDown(bool shutting_down);

// Header bytes of an encoded telegram (both versions). `size` bounds every
// read: a header counts only as far as its bytes stand before a zero byte
// and inside the buffer.
bool IsCentralTrace(const BYTE* bytes, size_t size);
bool IsProxyCopy(const BYTE* bytes, size_t size);
void MarkProxyCopy(BYTE* bytes, size_t size);
void MarkMulticast(BYTE* bytes, size_t size);

// A DWORD value under HKLM `key`; `fallback` when it cannot be read.
DWORD ReadMachineDword(const WCHAR* key, const WCHAR* name, DWORD fallback);

// `text` with ASCII letters in upper case (computer names, MAC texts).
std::u16string UpperAscii(std::u16string text);

// One line of `type` (EVENTLOG_..._TYPE) with `event_id` to the Windows
// event log under the agent's event source "Ostrig".
void LogAgentEvent(WORD type, DWORD event_id, const WCHAR* text);

}  // namespace zyl::agent
