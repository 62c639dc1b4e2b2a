/*
 * Translates between text lines and the viewer's data in both directions. An input line is split
 * into words; the first selects how many arguments are expected and how each is read, and the
 * result is a filled ConsoleCommand or an error text. For output, a decoded telegram has its texts
 * escaped, and its two general-purpose fields are printed under labels that depend on its kind. No
 * state is kept between calls.
 */
#include "viewers/osprel/console_command.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "diagnosis/diagnosis_memory.h"
#include "diagnosis/module_hash.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"

namespace zyl::osprel {

using namespace zyl::diag;

namespace {

// The whole word must be a number that fits 32 bits: "12a" fails because end stops at the a, and
// 0x100000000 fails the range test. The minus sign is refused up front because strtoull would
// accept "-1" and wrap it to a huge value.
bool ParseNumber(const std::string& s, DWORD* out) {
  if (s.empty() || s[0] == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != 0 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// A module given as 0x-hash or by name.
bool ParseModule(const std::string& s, DWORD* hash) {
  // Anything longer than a bare "0x" with that start is read as a hash only; "0xZZ" is an error
  // and is not tried as a name.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return ParseNumber(s, hash);
  const std::u16string name = platform::Utf8ToUtf16Lossy(s);
  if (name.empty()) return false;
  *hash = ModuleHash(name.c_str());
  return true;
}

// Keeps one telegram on one output line. The comparison is made on unsigned char because bytes of
// 0x80 and above, which UTF-8 uses for other characters, could be negative as char and would turn
// into '?'.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The command is built in a local and copied at the end, so *out stays untouched when the line is
// refused.
bool ParseConsoleCommand(const std::string& line, ConsoleCommand* out, std::string* error) {
  std::istringstream in(line);
  std::vector<std::string> words;
  // Words end at white space and there is no quoting: a directory with a blank in it counts as two
  // words and fails the argument count.
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) {
    *error = "empty command";
    return false;
  }
  const std::string& verb = words[0];
  ConsoleCommand c;
  // n counts the verb as well, so need(4) asks for three arguments. It has to come before the
  // helpers below, which index words without a check of their own.
  auto need = [&](size_t n) {
    if (words.size() != n) {
      *error = verb + ": expected " + std::to_string(n - 1) + " arguments";
      return false;
    }
    return true;
  };
  auto number = [&](size_t i, DWORD* v) {
    if (!ParseNumber(words[i], v)) {
      *error = verb + ": not a number: " + words[i];
      return false;
    }
    return true;
  };
  auto module = [&](size_t i) {
    if (!ParseModule(words[i], &c.module)) {
      *error = verb + ": not a module: " + words[i];
      return false;
    }
    return true;
  };
  if (verb == "level" || verb == "type" || verb == "context") {
    if (!need(4) || !number(1, &c.pid) || !module(2) || !number(3, &c.value)) return false;
    c.kind = ConsoleCommand::Kind::kSend;
    c.command = verb == "level" ? kCmdSetLevel : verb == "type" ? kCmdSetType : kCmdSetContext;
  } else if (verb == "info") {
    if (!need(3) || !number(1, &c.pid) || !module(2)) return false;
    c.kind = ConsoleCommand::Kind::kSend;
    c.command = kCmdInfoRequest;
  } else if (verb == "reread") {
    // The argument is optional. With three or more words need(2) fails and supplies the error
    // text; with the verb alone pid stays 0, which stands for every known process.
    if (words.size() > 2) return need(2);
    if (words.size() == 2 && !number(1, &c.pid)) return false;
    c.kind = ConsoleCommand::Kind::kReread;
    c.command = kCmdReadSettings;
  } else if (verb == "raw") {
    // The module is read as a number here, so a name is refused, unlike in the commands above.
    if (!need(5) || !number(1, &c.pid) || !number(2, &c.command) || !number(3, &c.module) ||
        !number(4, &c.value)) {
      return false;
    }
    c.kind = ConsoleCommand::Kind::kRaw;
  } else if (verb == "announce") {
    if (!need(1)) return false;
    c.kind = ConsoleCommand::Kind::kAnnounce;
  } else if (verb == "defaults") {
    if (!need(4) || !number(2, &c.level) || !number(3, &c.type)) return false;
    c.kind = ConsoleCommand::Kind::kDefaults;
    // Kept as text and not hashed, because the name becomes part of a registry path.
    c.module_name = words[1];
  } else if (verb == "tracefile") {
    if (!need(5) || !number(2, &c.on) || !number(3, &c.size_kb) || !number(4, &c.retain)) return false;
    c.kind = ConsoleCommand::Kind::kTraceFile;
    c.directory = words[1];
  } else if (verb == "quit") {
    if (!need(1)) return false;
    c.kind = ConsoleCommand::Kind::kQuit;
  } else {
    *error = "unknown command: " + verb;
    return false;
  }
  *out = c;
  return true;
}

// first and second carry different things for each kind: type and level for a trace, remaining
// count and chunks for a page, the thread for a process. A module telegram brings its name in its
// own text, so module_name is not used for it.
std::string FormatTelegram(const Telegram& t, const std::u16string& module_name) {
  const std::string text = Escape(platform::Utf16ToUtf8Lossy(t.text));
  const std::string name = Escape(platform::Utf16ToUtf8Lossy(module_name));
  switch (t.kind) {
    case kKindTrace:
      return zyl::platform::FormatA("TRACE pid=%u module=%s hash=0x%08X type=0x%X level=0x%08X time=%02u:%02u:%02u.%03u text=%s",
                     t.pid, name.c_str(), t.module, t.first, t.second, t.time.wHour, t.time.wMinute,
                     t.time.wSecond, t.time.wMilliseconds, text.c_str());
    case kKindPage:
      // chars counts UTF-16 units before conversion and escaping: a text of "a" and a line feed
      // gives chars=2 but prints three characters.
      return zyl::platform::FormatA("PAGE pid=%u module=%s hash=0x%08X rest=%u chunks=%u chars=%u text=%s", t.pid, name.c_str(),
                     t.module, t.first, t.second, static_cast<DWORD>(t.text.size()), text.c_str());
    case kKindModule:
      return zyl::platform::FormatA("MODULE pid=%u hash=0x%08X type=0x%08X level=0x%08X name=%s", t.pid, t.module, t.first,
                     t.second, text.c_str());
    case kKindProcess:
      return zyl::platform::FormatA("PROCESS pid=%u thread=%u name=%s", t.pid, t.first, text.c_str());
    case kKindClose:
      return zyl::platform::FormatA("CLOSE pid=%u hash=0x%08X module=%s", t.pid, t.module, name.c_str());
    default:
      // The text is left out, since nothing is known about the content of such a kind.
      return zyl::platform::FormatA("UNKNOWN kind=%u pid=%u", t.kind, t.pid);
  }
}

}  // namespace zyl::osprel
