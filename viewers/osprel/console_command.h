// The viewer's console: the commands it reads from standard input, one per
// line, and the lines it prints for each telegram. Pure functions; any
// thread.
//
// Commands (numbers in decimal or 0x-hex; <module> is a module name or its
// hash written as 0x........):
//   level <pid> <module> <mask>     set a module's level mask
//   type <pid> <module> <mask>      set a module's type mask
//   info <pid> <module>             ask a module for its information page
//   context <pid> <module> <number> set a module's context number
//   reread [<pid>]                  re-read the trace-file settings (all processes)
//   raw <pid> <command> <module> <value>  any mailbox content, unchecked
//   announce                        announce the viewer again
//   defaults <module> <level> <type>       write DefaultLevel/DefaultType
//   tracefile <dir> <on> <size-kb> <retain> write the trace-file settings
//   quit
#pragma once

#include <string>

#include "diagnosis/diagnosis_ring.h"
#include "platform/base/types.h"

namespace zyl::osprel {

struct ConsoleCommand {
  enum class Kind { kSend, kReread, kRaw, kAnnounce, kDefaults, kTraceFile, kQuit };
  Kind kind = Kind::kQuit;
  DWORD pid = 0;      // 0: every known process (reread)
  DWORD command = 0;  // diagnosis command number (kSend, kRaw)
  DWORD module = 0;   // module hash
  DWORD value = 0;
  std::string module_name;  // defaults
  DWORD level = 0;
  DWORD type = 0;
  std::string directory;
  DWORD on = 0;
  DWORD size_kb = 0;
  DWORD retain = 0;
};

// False with *error for a line that is not a well-formed command.
bool ParseConsoleCommand(const std::string& line, ConsoleCommand* out, std::string* error);

// One output line for a telegram (without newline); `module_name` is the
// name learned from the module's registration, or empty. Control characters
// of texts are escaped so that a telegram is always one line.
std::string FormatTelegram(const diag::Telegram& t, const std::u16string& module_name);

}  // namespace zyl::osprel
