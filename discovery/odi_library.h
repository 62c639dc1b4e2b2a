// What the discovery library keeps for its whole life in a process and the
// helpers its parts share: the diagnosis object and the trace line, the
// process identity, the computer names, the command counter, the agent call
// functions, and the small text and address helpers.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstdarg>
#include <string>

#include "discovery/xml/xml_dom.h"
#include "platform/base/types.h"

struct IOstrigComp;

namespace zyl::discovery {

// HKLM key of the discovery settings.
inline constexpr const WCHAR* kDiscoveryKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery";

// Trace types and level bits of the library's lines.
inline constexpr DWORD kTypeError = 1;
inline constexpr DWORD kTypeWarning = 2;
inline constexpr DWORD kTypeInfo = 4;

// One line through the library's diagnosis object, when it has one and the
// type and level are enabled.
void Trace(DWORD type, DWORD level, const WCHAR* format, ...);
bool TraceEnabled(DWORD type, DWORD level);

// "<program file>[PID:<pid>]"; empty when the program path has no folder.
const WCHAR* ProcessIdentity();
// The computer name read when the library was loaded.
const WCHAR* HeaderComputerName();
// The process-wide command counter after one more command.
DWORD NextCommandNumber();

// The agent object, activated as a local server; the caller releases it.
HRESULT CreateAgent(IOstrigComp** agent);
// One text request; a null `answer` discards the agent's answer.
HRESULT talkByString(const WCHAR* command, BSTR* answer);
HRESULT talkByXDOM(const xml::xmlNode& element, BSTR* answer);

// ---- Helper set ----
bool isRemoteCommunicationBlocked();
std::u16string resolveComputerAlias(const WCHAR* name);
std::u16string getLocalComputerName();
bool refreshLocalComputerName();
bool isLocalComputerName(const WCHAR* name);
// Address values in network order: the first number is the lowest byte.
DWORD ipStringToAddress(const WCHAR* text);
bool ipAddressToString(DWORD address, WCHAR* buffer, size_t size);
std::u16string AddressText(DWORD address);
HRESULT formatIPSegment(DWORD address, DWORD mask, WCHAR* buffer, size_t size);
bool isSameMacAddress(const WCHAR* a, const WCHAR* b);
LONG replaceAll(const WCHAR* text, const WCHAR* pattern, const WCHAR* replacement, BSTR* result);
DWORD parseHexOrDecimal(const WCHAR* text);
BSTR formatBSTR(const WCHAR* format, ...);
DWORD getTickDifference(DWORD start, DWORD now);
void getErrorText(DWORD error, WCHAR* buffer, size_t size);

// A BSTR that frees itself.
class Text {
 public:
  Text() = default;
  explicit Text(BSTR owned) : m_text(owned) {}
  ~Text();
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR* out();
  BSTR get() const { return m_text; }
  BSTR release();
  std::u16string str() const;

 private:
  BSTR m_text = nullptr;
};

}  // namespace zyl::discovery
