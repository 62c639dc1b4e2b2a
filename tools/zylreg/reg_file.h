// The .reg text form of registry contents: parsing a whole file into a list
// of operations (checked completely before anything is applied) and writing
// keys and values back in the same form.
//
// Accepted input: UTF-16LE with BOM, UTF-8 with or without BOM; header
// "Windows Registry Editor Version 5.00" or "REGEDIT4"; [KEY] and [-KEY];
// "name"=... and @=... with "string" (escapes \\ and \"), dword:xxxxxxxx,
// hex:bytes, hex(N):bytes (N the type number in hex), - (delete the value);
// lines continued with a trailing backslash; blank lines and ';' comments.
// In a REGEDIT4 file, hex(2) and hex(7) bytes are 8-bit text (UTF-8 here)
// and are stored as UTF-16 like every other string. Pure functions; any
// thread.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zyl::zylreg {

struct RegOperation {
  enum Kind { kKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  int line;                 // where the statement starts (1-based)
  std::u16string key;       // full path as written, root included
  std::u16string name;      // value name ("" for @)
  DWORD type = 0;
  std::string data;         // bytes as stored
};

struct ParseResult {
  bool ok = false;
  int error_line = 0;
  std::string error;        // what is wrong at error_line
  std::vector<RegOperation> operations;
};

ParseResult ParseRegFile(const std::string& bytes);

// One key's contents for writing: its full path and its values in order.
struct RegValue {
  std::u16string name;
  DWORD type;
  std::string data;
};

// "[path]" and the value lines of one key, CRLF-terminated, followed by an
// empty line.
std::u16string FormatKey(const std::u16string& path, const std::vector<RegValue>& values);
// The header line and an empty line.
std::u16string FormatHeader();
// UTF-16LE bytes with BOM.
std::string EncodeUtf16File(const std::u16string& text);
// UTF-16LE bytes of a text as a registry value stores them (no terminator added).
std::string Utf16Bytes(const std::u16string& text);

}  // namespace zyl::zylreg
