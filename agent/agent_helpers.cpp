/*
 * Holds stateless helpers for the agent: conversion between IPv4 addresses and text, tests and
 * marks on telegram header bytes, registry reads, and small text, counter and event-log functions.
 * Addresses are DWORDs in network byte order, so the first number of the dotted text sits in the
 * lowest byte. Both address parsers share one number reader and differ in how strictly they treat
 * its result. The header functions share a length check that must pass before a fixed offset is
 * touched. State that outlives a call is limited to the shutdown flag and the cached computer
 * name.
 */
#include "agent/agent_helpers.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/registry_util.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"

namespace zyl::agent {
namespace {

std::atomic<bool> g_shutting_down{false};

// Reads up to four dot-separated decimal numbers; returns how many were read
// and where reading stopped.
int ReadDottedNumbers(const WCHAR* text, DWORD numbers[4], const WCHAR** end) {
  // A fourth number ends the loop before another dot is consumed, so for "1.2.3.4.5" the end
  // points at ".5".
  int count = 0;
  const WCHAR* p = text;
  while (count < 4) {
    if (count > 0) {
      if (*p != u'.') break;
      ++p;
    }
    if (*p < u'0' || *p > u'9') break;
    DWORD value = 0;
    // Growth stops once the value reaches 100000, which prevents overflow: further digits are
    // skipped, and the result stays far above 255 for the caller's range check.
    for (; *p >= u'0' && *p <= u'9'; ++p) value = value < 100000u ? value * 10 + (*p - u'0') : value;
    numbers[count++] = value;
  }
  *end = p;
  return count;
}

// Length of the text before its first zero byte, at most `limit`.
size_t HeaderLength(const BYTE* bytes, size_t size, size_t limit) {
  if (!bytes) return 0;
  const size_t n = size < limit ? size : limit;
  const void* zero = std::memchr(bytes, 0, n);
  return zero ? static_cast<size_t>(static_cast<const BYTE*>(zero) - bytes) : n;
}

// Leaves the buffer untouched unless its first 12 bytes exist and are non-zero.
void MarkAt10(BYTE* bytes, size_t size, char first, char second) {
  if (HeaderLength(bytes, size, 12) < 12) return;
  bytes[10] = static_cast<BYTE>(first);
  bytes[11] = static_cast<BYTE>(second);
}

}  // namespace

// Returns true only while RemoteCommunication is missing, SecurityByDefault is non-zero and the
// secure value is 0. It is not a pure query: it may write SecureCommunication and
// RemoteCommunication, and once the latter exists later calls return false.
bool IsSecurityByDefaultPending() {
  const DWORD by_default = CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecurityByDefault", 1);
  const bool remote_chosen = CRegistryUtil::valueExists(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication");
  DWORD secure = 0;
  if (CRegistryUtil::valueExists(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecureCommunication")) {
    secure = CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecureCommunication", 0);
  } else {
    // Carries the older Level value over, even when remote communication was already chosen, so
    // the next call finds SecureCommunication.
    secure = CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoverySecurityKey, u"Level", 0);
    CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecureCommunication", secure);
  }
  if (remote_chosen) return false;
  if (by_default != 0) {
    if (secure == 0) return true;
    if (secure == 1) CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 1);
  } else {
    CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 1);
  }
  return false;
}

bool AddressToText(DWORD address, WCHAR* text, size_t room) {
  if (!text || room == 0) return false;
  return swprintf_s(text, room, u"%d.%d.%d.%d", address & 0xFF, (address >> 8) & 0xFF,
                    (address >> 16) & 0xFF, (address >> 24) & 0xFF) >= 0;
}

std::u16string AddressString(DWORD address) {
  WCHAR text[33];
  AddressToText(address, text, 33);
  return text;
}

int LooksLikeAddress(const WCHAR* text) {
  if (!text || platform::WideLength(text) <= 6) return 0;
  DWORD numbers[4] = {};
  const WCHAR* end = nullptr;
  if (ReadDottedNumbers(text, numbers, &end) != 4) return 0;
  return (numbers[0] | numbers[1] | numbers[2] | numbers[3]) != 0 ? 1 : 0;
}

bool TextToAddress(const WCHAR* text, DWORD* address) {
  if (!text || !address) return false;
  DWORD numbers[4] = {};
  const WCHAR* end = nullptr;
  if (ReadDottedNumbers(text, numbers, &end) != 4 || *end != 0) return false;
  for (DWORD n : numbers)
    if (n > 255) return false;
  *address = numbers[0] | (numbers[1] << 8) | (numbers[2] << 16) | (numbers[3] << 24);
  return true;
}

void SubnetText(DWORD address, DWORD mask, WCHAR* text, size_t room) {
  if (!text || room == 0) return;
  WCHAR dotted[16];
  AddressToText(address & mask, dotted, 16);
  const DWORD host_order = (mask & 0xFF) << 24 | (mask & 0xFF00) << 8 | (mask >> 8 & 0xFF00) | mask >> 24;
  const int prefix = host_order == 0 ? 0 : 32 - __builtin_ctz(host_order);
  _snwprintf_s(text, room, _TRUNCATE, u"%ls/%d", dotted, prefix);
}

BSTR FormatToString(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  BSTR text = xml::xmlFormatString(format, args);
  va_end(args);
  return text;
}

// The name is read once per process, so the pointer stays valid and a failed read keeps yielding
// an empty text.
const WCHAR* LocalComputerName() {
  static WCHAR name[256] = {};
  static std::once_flag filled;
  std::call_once(filled, [] {
    DWORD size = 256;
    if (!GetComputerNameW(name, &size)) name[0] = 0;
    name[255] = 0;
  });
  return name;
}

bool StartsWithNoCase(const char* prefix, const char* text) {
  if (!prefix || !text) return false;
  return _strnicmp(prefix, text, std::strlen(prefix)) == 0;
}

bool StartsWithNoCase(const WCHAR* prefix, const WCHAR* text) {
  if (!prefix || !text) return false;
  return _wcsnicmp(prefix, text, platform::WideLength(prefix)) == 0;
}

LONGLONG AtomicIncrement64(LONGLONG* counter) {
  return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

// Adding 0 gives an atomic read, but it is still a write access, so the counter must be in
// writable memory.
LONGLONG AtomicRead64(LONGLONG* counter) { return __atomic_add_fetch(counter, 0, __ATOMIC_SEQ_CST); }

bool IsSystemShuttingDown() { return g_shutting_down.load(); }
void SetSystemShuttingDown(bool shutting_down) { g_shutting_down.store(shutting_down); }

bool IsCentralTrace(const BYTE* bytes, size_t size) {
  return HeaderLength(bytes, size, 15) >= 15 && bytes[13] == 'c' && bytes[14] == 't';
}

bool IsProxyCopy(const BYTE* bytes, size_t size) {
  return HeaderLength(bytes, size, 12) >= 12 && bytes[10] == 'p' && bytes[11] == 'c';
}

// Both marks use bytes 10 and 11, so the later one replaces the earlier.
void MarkProxyCopy(BYTE* bytes, size_t size) { MarkAt10(bytes, size, 'p', 'c'); }
void MarkMulticast(BYTE* bytes, size_t size) { MarkAt10(bytes, size, 'm', 'c'); }

std::u16string UpperAscii(std::u16string text) {
  for (auto& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

void LogAgentEvent(WORD type, DWORD event_id, const WCHAR* text) {
  HANDLE log = RegisterEventSourceW(nullptr, u"Ostrig");
  if (log == nullptr) return;
  LPCWSTR strings[] = {text};
  ReportEventW(log, type, 0, event_id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

// A missing value or one of another type gives the fallback; a stored 0 is returned as 0.
DWORD ReadMachineDword(const WCHAR* key, const WCHAR* name, DWORD fallback) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  return value;
}

}  // namespace zyl::agent
