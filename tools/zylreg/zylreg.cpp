// zylreg: reads, writes, imports and exports the instance's registry store.
//
//   zylreg query KEY [/v NAME | /ve] [/s]
//   zylreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   zylreg delete KEY [/v NAME | /ve | /va] [/f]
//   zylreg import FILE
//   zylreg export KEY FILE [/y]
//   zylreg init
//
// KEY starts with a root: HKLM, HKCU, HKCR, HKU, HKCC or their long names.
// Without /f (/y for export) a change that overwrites or deletes asks on
// standard input. Exit code 0 on success, 1 on failure.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/instance/instance.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/registry_batch.h"
#include "tools/zylreg/reg_file.h"

namespace {

using zyl::platform::Utf16ToUtf8Lossy;
using zyl::platform::Utf8ToUtf16Lossy;
using namespace zyl::zylreg;

// Turns one command line into one operation on the registry store and an exit code. main() parses
// the options and hands them to the command's function, which resolves the key text through
// ParseKey() and then works on open registry handles. Query and export read values and subkeys
// through the same helpers and limit how deep they recurse. Import and the deletion of all values
// group their changes in a RegistryBatch, which takes effect at Commit(). Handles are plain, so
// each return path has to close what it opened.
struct Root {
  const char16_t* short_name;
  const char16_t* long_name;
  HKEY key;
};

// ParseKey() accepts either name, in any case, but reports the long one, so output and exported
// files use the long form.
const Root kRoots[] = {
    {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {u"HKU", u"HKEY_USERS", HKEY_USERS},
    {u"HKCC", u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

// Key and value names compare without regard to case, as the registry does.
bool SameText(const std::u16string& a, const std::u16string& b) {
  // The lengths are passed explicitly, so the comparison does not depend on terminators.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// Splits "ROOT\sub\path" into the root and the path below it.
bool ParseKey(const std::u16string& text, HKEY* root, std::u16string* root_name, std::u16string* sub) {
  // Without a backslash `slash` is npos: the whole text is the root and `sub` stays empty.
  // "hklm\Software\Tool\" gives HKEY_LOCAL_MACHINE and "Software\Tool", as trailing backslashes
  // are dropped. The outputs are left untouched when no root matches.
  size_t slash = text.find(u'\\');
  std::u16string head = text.substr(0, slash);
  for (const auto& r : kRoots) {
    if (SameText(head, r.short_name) || SameText(head, r.long_name)) {
      *root = r.key;
      *root_name = r.long_name;
      *sub = slash == std::u16string::npos ? u"" : text.substr(slash + 1);
      while (!sub->empty() && sub->back() == u'\\') sub->pop_back();
      return true;
    }
  }
  return false;
}

// Returns nothing, so callers write "return Error(...), 1" to report and fail in one statement.
void Error(const std::string& text) { std::fprintf(stderr, "ERROR: %s\n", text.c_str()); }

std::string ErrorText(LSTATUS rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND:
      return "The system was unable to find the specified registry key or value.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "Invalid key name.";
    case ERROR_REGISTRY_CORRUPT:
      return "The registry is corrupted.";
    default:
      return "Registry operation failed with error " + std::to_string(rc) + ".";
  }
}

// Anything but an answer starting with y or Y means no, including an empty line and the end of
// input, so a script without input cannot overwrite or delete by accident.
bool Confirm(const std::string& question) {
  std::printf("%s (Yes/No)? ", question.c_str());
  // The question has no newline, so without the flush it could stay in the buffer while the
  // program waits.
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

std::string Narrow(const std::u16string& s) { return Utf16ToUtf8Lossy(s); }

// Used for display: trailing NULs are dropped, and so is an odd last byte, since 7 bytes give 3
// units. Registry strings may be stored with or without a terminator, and both print alike.
std::u16string StringData(const std::string& data) {
  std::u16string s(data.size() / 2, u'\0');
  // Copied bytewise because the data of a std::string need not be aligned for char16_t.
  if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_UNKNOWN";
  }
}

// Text types print as text and numbers of the right size as hex numbers. Everything else,
// including a REG_DWORD that is not 4 bytes long, falls through to the byte dump at the end.
std::string DisplayData(DWORD type, const std::string& data) {
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return Narrow(StringData(data));
    case REG_MULTI_SZ: {
      std::u16string s = StringData(data);
      std::string out;
      // Prints each NUL between strings as the two characters \0, the default separator of "add",
      // so the list a, b shows as a\0b.
      for (char16_t c : s) out += c == u'\0' ? std::string("\\0") : Narrow(std::u16string(1, c));
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        DWORD v;
        std::memcpy(&v, data.data(), 4);
        std::snprintf(buf, sizeof(buf), "0x%x", v);
        return buf;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        unsigned long long v;
        std::memcpy(&v, data.data(), 8);
        std::snprintf(buf, sizeof(buf), "0x%llx", v);
        return buf;
      }
      break;
    default:
      break;
  }
  std::string out;
  // The unsigned char matters: a plain char of 0xff could be sign-extended and print as FFFFFFFF
  // instead of FF.
  for (unsigned char c : data) {
    std::snprintf(buf, sizeof(buf), "%02X", c);
    out += buf;
  }
  return out;
}

// All values of an open key, in enumeration order.
LSTATUS ReadValues(HKEY key, std::vector<RegValue>* out) {
  // Cleared first because the restart below calls this function again with the same vector.
  out->clear();
  DWORD max_name = 0, max_data = 0;
  LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &max_name, &max_data, nullptr, nullptr);
  if (rc) return rc;
  // The longest name is reported without its terminator, but the enumeration needs room for it.
  std::vector<WCHAR> name(max_name + 1);
  std::string data(max_data, '\0');
  for (DWORD i = 0;; ++i) {
    // RegEnumValueW overwrites the sizes with the lengths used, so they are set to full capacity
    // for each value.
    DWORD chars = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValueW(key, i, name.data(), &chars, nullptr, &type,
                       reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc == ERROR_MORE_DATA) {  // changed meanwhile: start again larger
      return ReadValues(key, out);
    }
    if (rc) return rc;
    // The data buffer has the size of the largest value, so only the first `size` bytes belong to
    // this one.
    out->push_back({std::u16string(name.data(), chars), type, data.substr(0, size)});
  }
}

// Levels a recursive walk descends below the key it starts at. No key can be
// created deeper than this below a hive root, so a deeper tree (or a loop
// through a hive root in a damaged store) is refused instead of followed.
constexpr int kMaxWalkDepth = 512;

// A subkey with an empty name would open its own parent again: only a
// damaged store holds one.
LSTATUS ReadSubKeys(HKEY key, std::vector<std::u16string>* out) {
  out->clear();
  for (DWORD i = 0;; ++i) {
    // Key names have at most 255 characters, which leaves room for the terminator.
    WCHAR name[256];
    DWORD chars = 256;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc) return rc;
    if (chars == 0) return ERROR_REGISTRY_CORRUPT;
    out->emplace_back(name, chars);
  }
}

void PrintValue(const RegValue& v) {
  // The temporary strings behind the c_str() calls live until printf returns, so they must stay
  // inside this one statement.
  std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : Narrow(v.name).c_str(),
              TypeName(v.type), DisplayData(v.type, v.data).c_str());
}

// Prints a key and, if `recursive`, the tree below it. `only` restricts the output to one value
// name, null meaning no filter; `found` is set when a value is printed and is not reset here, so
// it collects over the whole walk. The caller keeps ownership of `key`.
LSTATUS QueryKey(HKEY key, const std::u16string& path, bool recursive, const std::u16string* only,
                 bool* found, int depth = 0) {
  if (depth > kMaxWalkDepth) return ERROR_REGISTRY_CORRUPT;
  std::vector<RegValue> values;
  LSTATUS rc = ReadValues(key, &values);
  if (rc) return rc;
  bool header = false;
  for (const auto& v : values) {
    if (only && !SameText(v.name, *only)) continue;
    // With a filter the heading waits for the first match, so keys without one leave no trace in
    // the output.
    if (!header) {
      std::printf("\n%s\n", Narrow(path).c_str());
      header = true;
    }
    PrintValue(v);
    *found = true;
  }
  // Without a filter a key that has no values still gets its heading.
  if (!only && !header) std::printf("\n%s\n", Narrow(path).c_str());
  std::vector<std::u16string> subs;
  // The names are read even when nothing below is followed, so a damaged list of subkeys is
  // reported in a plain query too.
  rc = ReadSubKeys(key, &subs);
  if (rc) return rc;
  for (const auto& s : subs) {
    std::u16string child = path + u"\\" + s;
    if (!recursive) {
      if (!only) std::printf("%s\n", Narrow(child).c_str());
      continue;
    }
    HKEY sub = nullptr;
    rc = RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &sub);
    if (rc) return rc;
    rc = QueryKey(sub, child, true, only, found, depth + 1);
    // Closed before the result is checked, so an error deep in the tree does not leak a handle on
    // each level above.
    RegCloseKey(sub);
    if (rc) return rc;
  }
  return ERROR_SUCCESS;
}

// The has_ flags tell an option with an empty argument from a missing one: /v "" names the default
// value, while no /v at all means no particular value.
struct Options {
  std::vector<std::string> positional;
  bool has_v = false, ve = false, va = false, s = false, f = false, y = false;
  // The default separator is a backslash followed by the digit 0, as typed by the user, not a NUL
  // character.
  std::string v, t = "REG_SZ", d, separator = "\\0";
  bool has_d = false;
};

bool ParseOptions(int argc, char** argv, int first, Options* o) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    std::string lower;
    for (char c : a) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Takes the next argument whatever it looks like, so "/d /f" stores the text /f and does not
    // set the flag. It fails when nothing follows.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (lower == "/v") {
      o->has_v = true;
      if (!value(&o->v)) return false;
    } else if (lower == "/ve") {
      o->ve = true;
    } else if (lower == "/va") {
      o->va = true;
    } else if (lower == "/s") {
      // "/s" takes a separator in "add", means "recursive" in "query".
      if (strcasecmp(argv[1], "add") == 0) {
        if (!value(&o->separator)) return false;
      } else {
        o->s = true;
      }
    } else if (lower == "/f") {
      o->f = true;
    } else if (lower == "/y") {
      o->y = true;
    } else if (lower == "/t") {
      if (!value(&o->t)) return false;
    } else if (lower == "/d") {
      o->has_d = true;
      if (!value(&o->d)) return false;
    } else if (!a.empty() && a[0] == '/' && a.size() <= 3) {
      return false;
    } else {
      o->positional.push_back(a);
    }
  }
  return true;
}

// Opens nothing: it parses the key text and reports a failure. Import calls ParseKey() directly
// because its message names the file and line.
bool OpenRootArg(const std::string& arg, HKEY* root, std::u16string* root_name, std::u16string* sub) {
  if (!ParseKey(Utf8ToUtf16Lossy(arg), root, root_name, sub)) {
    Error("Invalid key name.");
    return false;
  }
  return true;
}

int Query(const Options& o) {
  if (o.positional.size() != 1) return Error("Invalid syntax."), 1;
  HKEY root;
  std::u16string root_name, sub;
  if (!OpenRootArg(o.positional[0], &root, &root_name, &sub)) return 1;
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key);
  if (rc) return Error(ErrorText(rc)), 1;
  std::u16string path = sub.empty() ? root_name : root_name + u"\\" + sub;
  std::u16string wanted = o.ve ? u"" : Utf8ToUtf16Lossy(o.v);
  bool found = false;
  // A null filter means all values. An empty name cannot play that part, as it stands for the
  // default value.
  rc = QueryKey(key, path, o.s, (o.has_v || o.ve) ? &wanted : nullptr, &found);
  RegCloseKey(key);
  if (rc) return Error(ErrorText(rc)), 1;
  // Only a query for a certain value can fail this way; a key without values is a valid answer.
  if ((o.has_v || o.ve) && !found) return Error(ErrorText(ERROR_FILE_NOT_FOUND)), 1;
  return 0;
}

// Takes two digits per byte with no separators: "00ff" gives the bytes 00 and FF, an odd length
// fails, and empty text gives empty data.
bool HexToBytes(const std::string& text, std::string* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v;
    // The digit checks are needed because sscanf also accepts a leading blank or sign: it would
    // read " 1" or "+1" as the number 1.
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return false;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// Base 0 lets the prefix decide: 0x10 is 16, 010 is octal 8 and 10 is ten.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // errno catches numbers beyond 64 bits and *end catches trailing text. The minus sign is checked
  // because strtoull would turn -1 into the largest 64-bit value without an error.
  if (errno || *end || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// Turns the text of /t and /d into a type and the bytes to store. It touches no key, so Add() can
// call it before changing anything. On failure `type` and `data` may already have been written and
// must not be used.
bool EncodeData(const Options& o, DWORD* type, std::string* data) {
  std::string t;
  for (char c : o.t) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned long long n = 0;
  if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
    *type = t == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    *data = Utf16Bytes(Utf8ToUtf16Lossy(o.d) + u'\0');
  } else if (t == "REG_MULTI_SZ") {
    *type = REG_MULTI_SZ;
    std::u16string all;
    std::string rest = o.d;
    while (!rest.empty()) {
      size_t p = rest.find(o.separator);
      all += Utf8ToUtf16Lossy(rest.substr(0, p)) + u'\0';
      if (p == std::string::npos) break;
      rest = rest.substr(p + o.separator.size());
    }
    // Closes the list after the NUL of the last string: one\0two is stored as one, NUL, two, NUL,
    // NUL. Empty data leaves just this single NUL.
    all += u'\0';
    *data = Utf16Bytes(all);
  } else if (t == "REG_DWORD" || t == "REG_DWORD_BIG_ENDIAN") {
    // Missing data counts as 0. The limit makes the cast below lossless, so 0x100000000 is refused
    // instead of being stored as 0.
    if (!ParseNumber(o.d.empty() ? "0" : o.d, 0xFFFFFFFFull, &n)) return false;
    DWORD v = static_cast<DWORD>(n);
    // Swapped so that the copy below stores the high byte first: on a little-endian machine 1
    // becomes 00 00 00 01.
    if (t == "REG_DWORD_BIG_ENDIAN") v = __builtin_bswap32(v);
    *type = t == "REG_DWORD" ? REG_DWORD : REG_DWORD_BIG_ENDIAN;
    data->assign(reinterpret_cast<const char*>(&v), 4);
  } else if (t == "REG_QWORD") {
    if (!ParseNumber(o.d.empty() ? "0" : o.d, ~0ull, &n)) return false;
    *type = REG_QWORD;
    data->assign(reinterpret_cast<const char*>(&n), 8);
  } else if (t == "REG_BINARY" || t == "REG_NONE") {
    *type = t == "REG_BINARY" ? REG_BINARY : REG_NONE;
    if (!HexToBytes(o.d, data)) return false;
  } else {
    return false;
  }
  return true;
}

int Add(const Options& o) {
  if (o.positional.size() != 1) return Error("Invalid syntax."), 1;
  HKEY root;
  std::u16string root_name, sub;
  if (!OpenRootArg(o.positional[0], &root, &root_name, &sub)) return 1;
  DWORD type = 0;
  std::string data;
  // /d without a name writes the default value. With none of the three options only the key itself
  // is created.
  bool set_value = o.has_v || o.ve || o.has_d;
  // Checked before the key is created, so bad data does not leave an empty key behind.
  if (set_value && !EncodeData(o, &type, &data)) return Error("Invalid type or data."), 1;
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc) return Error(ErrorText(rc)), 1;
  if (set_value) {
    std::u16string name = o.has_v ? Utf8ToUtf16Lossy(o.v) : u"";
    DWORD size = 0;
    // Asks for the size only, to learn whether the value exists. The question comes up just for an
    // existing value, so its key was there before and a "no" leaves nothing new behind.
    if (!o.f && RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
        !Confirm("Value " + (name.empty() ? std::string("(Default)") : o.v) + " exists, overwrite")) {
      RegCloseKey(key);
      std::printf("The operation was canceled by the user.\n");
      return 1;
    }
    rc = RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
  }
  RegCloseKey(key);
  if (rc) return Error(ErrorText(rc)), 1;
  std::printf("The operation completed successfully.\n");
  return 0;
}

int Delete(const Options& o) {
  if (o.positional.size() != 1) return Error("Invalid syntax."), 1;
  HKEY root;
  std::u16string root_name, sub;
  if (!OpenRootArg(o.positional[0], &root, &root_name, &sub)) return 1;
  HKEY key = nullptr;
  // Opened before the question, so a missing key is reported without asking first.
  LSTATUS rc = RegOpenKeyExW(root, sub.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc) return Error(ErrorText(rc)), 1;
  std::string what = o.has_v ? "the registry value " + o.v
                     : o.ve  ? std::string("the default value")
                     : o.va  ? "all values under " + o.positional[0]
                             : "the registry key " + o.positional[0];
  if (!o.f && !Confirm("Delete " + what)) {
    RegCloseKey(key);
    std::printf("The operation was canceled by the user.\n");
    return 1;
  }
  if (o.has_v || o.ve) {
    // The converted name is a temporary that lives until the end of this statement, long enough
    // for the call.
    rc = RegDeleteValueW(key, o.ve ? u"" : Utf8ToUtf16Lossy(o.v).c_str());
  } else if (o.va) {
    zyl::platform::RegistryBatch batch;
    std::vector<RegValue> values;
    // All names are collected before the first deletion, because removing values while enumerating
    // by index would shift the rest and skip some.
    rc = ReadValues(key, &values);
    for (const auto& v : values) {
      // The first error stops further deletions and the commit below, and is the one reported.
      if (!rc) rc = RegDeleteValueW(key, v.name.c_str());
    }
    if (!rc) rc = batch.Commit();
  } else {
    // An empty `sub` is a hive root, which must not be deleted. The tree is removed by its path
    // from the root because RegDeleteTreeW on the open key without a subkey would clear its
    // contents but keep the key.
    rc = sub.empty() ? ERROR_ACCESS_DENIED : RegDeleteTreeW(root, sub.c_str());
  }
  RegCloseKey(key);
  if (rc) return Error(ErrorText(rc)), 1;
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Appends the block of this key before those of its subkeys, so parents come first in the file.
// After an error `out` holds a partial export, which Export() throws away.
LSTATUS ExportKey(HKEY key, const std::u16string& path, std::u16string* out, int depth = 0) {
  if (depth > kMaxWalkDepth) return ERROR_REGISTRY_CORRUPT;
  std::vector<RegValue> values;
  LSTATUS rc = ReadValues(key, &values);
  if (rc) return rc;
  *out += FormatKey(path, values);
  std::vector<std::u16string> subs;
  rc = ReadSubKeys(key, &subs);
  if (rc) return rc;
  for (const auto& s : subs) {
    HKEY sub = nullptr;
    rc = RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &sub);
    if (rc) return rc;
    rc = ExportKey(sub, path + u"\\" + s, out, depth + 1);
    RegCloseKey(sub);
    if (rc) return rc;
  }
  return ERROR_SUCCESS;
}

int Export(const Options& o) {
  if (o.positional.size() != 2) return Error("Invalid syntax."), 1;
  HKEY root;
  std::u16string root_name, sub;
  if (!OpenRootArg(o.positional[0], &root, &root_name, &sub)) return 1;
  const std::string& file = o.positional[1];
  struct stat st;
  // The file is asked about before the registry is read, and "/y" skips the check altogether.
  if (!o.y && stat(file.c_str(), &st) == 0 && !Confirm("File " + file + " already exists. Overwrite")) {
    std::printf("The operation was canceled by the user.\n");
    return 1;
  }
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key);
  if (rc) return Error(ErrorText(rc)), 1;
  // The whole text is built in memory before the file is opened. Opening truncates it, so a failed
  // walk must end first to leave an existing file intact.
  std::u16string text = FormatHeader();
  rc = ExportKey(key, sub.empty() ? root_name : root_name + u"\\" + sub, &text);
  RegCloseKey(key);
  if (rc) return Error(ErrorText(rc)), 1;
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  std::string bytes = EncodeUtf16File(text);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f.good()) return Error("Cannot write " + file + "."), 1;
  std::printf("The operation completed successfully.\n");
  return 0;
}

int Import(const Options& o) {
  if (o.positional.size() != 1) return Error("Invalid syntax."), 1;
  std::ifstream f(o.positional[0], std::ios::binary);
  if (!f) return Error("Cannot open " + o.positional[0] + "."), 1;
  std::stringstream buffer;
  buffer << f.rdbuf();
  // The whole file is parsed before the store is touched, so a syntax error on the last line
  // changes nothing.
  ParseResult parsed = ParseRegFile(buffer.str());
  if (!parsed.ok) {
    Error(o.positional[0] + ":" + std::to_string(parsed.error_line) + ": " + parsed.error);
    return 1;
  }
  // All or nothing: the whole file is one transaction.
  zyl::platform::RegistryBatch batch;
  if (batch.status()) return Error(ErrorText(static_cast<LSTATUS>(batch.status()))), 1;
  // The key that value operations apply to. It is set by the latest kKey operation and stays open
  // across the loop, so the order of the operations matters.
  HKEY key = nullptr;
  for (const auto& op : parsed.operations) {
    HKEY root;
    std::u16string root_name, sub;
    if (!ParseKey(op.key, &root, &root_name, &sub)) {
      if (key) RegCloseKey(key);
      Error(o.positional[0] + ":" + std::to_string(op.line) + ": invalid root key");
      // Leaving without Commit() drops what earlier operations did; the same holds for the error
      // return at the end of the loop.
      return 1;
    }
    LSTATUS rc = ERROR_SUCCESS;
    switch (op.kind) {
      case RegOperation::kKey:
        if (key) RegCloseKey(key);
        key = nullptr;
        rc = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        break;
      case RegOperation::kDeleteKey:
        if (key) RegCloseKey(key);
        // Reset so that the handle just closed is not used or closed again by a later step.
        key = nullptr;
        // Deleting a hive root is refused as in Delete(). That error is not the one forgiven
        // below, so it ends the import.
        rc = sub.empty() ? ERROR_ACCESS_DENIED : RegDeleteTreeW(root, sub.c_str());
        // A key that is already absent is the result the file asks for, so an import can be
        // repeated; deleted values are treated the same way.
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        break;
      case RegOperation::kSetValue:
        rc = RegSetValueExW(key, op.name.c_str(), 0, op.type,
                            reinterpret_cast<const BYTE*>(op.data.data()),
                            static_cast<DWORD>(op.data.size()));
        break;
      case RegOperation::kDeleteValue:
        rc = RegDeleteValueW(key, op.name.c_str());
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        break;
    }
    if (rc) {
      if (key) RegCloseKey(key);
      Error(o.positional[0] + ":" + std::to_string(op.line) + ": " + ErrorText(rc));
      return 1;
    }
  }
  // The last key is still open when the loop ends, and it is closed before the commit.
  if (key) RegCloseKey(key);
  DWORD rc = batch.Commit();
  if (rc) return Error(ErrorText(static_cast<LSTATUS>(rc))), 1;
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Can be run again on a finished instance: RegCreateKeyExW opens a key that exists and leaves its
// contents alone.
int Init() {
  if (!zyl::platform::CreateInstanceLayout()) {
    Error("Cannot create the instance layout under " + zyl::platform::InstanceRoot() + ".");
    return 1;
  }
  for (const char16_t* path : {u"Software\\Halvorn\\ZYL", u"SOFTWARE\\HALVORN\\OSTLIN"}) {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc) return Error(ErrorText(rc)), 1;
    RegCloseKey(key);
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: zylreg query KEY [/v NAME | /ve] [/s]\n"
               "       zylreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]\n"
               "       zylreg delete KEY [/v NAME | /ve | /va] [/f]\n"
               "       zylreg import FILE\n"
               "       zylreg export KEY FILE [/y]\n"
               "       zylreg init\n");
}

}  // namespace

int main(int argc, char** argv) {
  // This check also protects ParseOptions(), which reads argv[1].
  if (argc < 2) {
    Usage();
    return 1;
  }
  std::string command = argv[1];
  for (auto& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Options o;
  // Options are parsed before the command is recognized, so a bad option is reported even for an
  // unknown command.
  if (!ParseOptions(argc, argv, 2, &o)) {
    Error("Invalid syntax.");
    Usage();
    return 1;
  }
  if (command == "query") return Query(o);
  if (command == "add") return Add(o);
  if (command == "delete") return Delete(o);
  if (command == "import") return Import(o);
  if (command == "export") return Export(o);
  // Takes no options; any that were given are parsed and then ignored.
  if (command == "init") return Init();
  Usage();
  return 1;
}
