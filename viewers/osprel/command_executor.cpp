/*
 * Turns one parsed command into its effect and reports the outcome as text lines. Commands for
 * processes go through the viewer's SendCommand, whose HRESULT becomes an ACK, NOACK or ERROR
 * line. Settings are written straight to HKEY_LOCAL_MACHINE without the viewer. Nothing is kept
 * between calls, and the calling thread is blocked while acknowledgements are awaited or pulses
 * last.
 */
#include "viewers/osprel/command_executor.h"

#include <cstdio>

#include "diagnosis/diagnosis_memory.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"

namespace zyl::osprel {

namespace {

using diag::kDiagnosisKey;
using diag::kLevelsKey;
using platform::Utf8ToUtf16Lossy;

bool SetDword(HKEY key, const WCHAR* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
         ERROR_SUCCESS;
}

// The key is created if it is absent, so a module can get defaults before it has a key. Writing
// stops at the first failure; false can therefore mean that the level was stored and the type was
// not.
bool WriteDefaults(const ConsoleCommand& c) {
  std::u16string path = kLevelsKey;
  path += u"\\";
  path += Utf8ToUtf16Lossy(c.module_name.c_str());
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ok = SetDword(key, u"DefaultLevel", c.level) && SetDword(key, u"DefaultType", c.type);
  RegCloseKey(key);
  return ok;
}

bool WriteTraceFileSettings(const ConsoleCommand& c) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDiagnosisKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const std::u16string dir = Utf8ToUtf16Lossy(c.directory.c_str());
  // REG_SZ data is counted in bytes and includes the terminating zero: a directory of 6 characters
  // is written as 14 bytes.
  const bool ok = RegSetValueExW(key, u"LogFileDirectory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                                 static_cast<DWORD>((dir.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS &&
                  SetDword(key, u"TraceToFile", c.on) && SetDword(key, u"MaxLogFileSizeKb", c.size_kb) &&
                  SetDword(key, u"MaxLogFileToRetain", c.retain);
  RegCloseKey(key);
  return ok;
}

void Send(CDiagnosisViewer* viewer, const ExecutorTimes& times, DWORD pid, DWORD command, DWORD module, DWORD value,
          const std::function<void(const std::string&)>& say) {
  const HRESULT hr = viewer->SendCommand(pid, command, module, value, times.ack_ms);
  if (hr == S_OK) {
    say("ACK " + std::to_string(pid) + " " + std::to_string(command));
  } else if (hr == S_FALSE) {
    say("NOACK " + std::to_string(pid) + " " + std::to_string(command));
  } else {
    char text[32];
    // The cast makes a negative HRESULT print as plain hex: a timeout shows as 0x800705B4.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    say("ERROR send " + std::to_string(pid) + " " + std::to_string(command) + ": " + text);
  }
}

}  // namespace

void ExecuteCommand(CDiagnosisViewer* viewer, const ConsoleCommand& c, const ExecutorTimes& times,
                    const std::function<void(const std::string&)>& say) {
  switch (c.kind) {
    case ConsoleCommand::Kind::kSend:
    case ConsoleCommand::Kind::kRaw:
      Send(viewer, times, c.pid, c.command, c.module, c.value, say);
      break;
    case ConsoleCommand::Kind::kReread:
      if (c.pid != 0) {
        Send(viewer, times, c.pid, c.command, 0, 0, say);
      } else {
        // The list is a copy, so no lock is held during the sends. Each of them can wait the full
        // ack_ms: five silent processes take about 2 seconds at the default of 400.
        for (DWORD pid : viewer->KnownProcesses()) Send(viewer, times, pid, c.command, 0, 0, say);
      }
      // Marks the end of the round, not its success; the lines before it tell how each process
      // answered.
      say("OK reread");
      break;
    case ConsoleCommand::Kind::kAnnounce:
      // Returns only after both pulses, 800 ms with the defaults, so READY comes when the
      // announcement is over.
      viewer->Announce(times.pulse_ms);
      say("READY");
      break;
    case ConsoleCommand::Kind::kDefaults:
      say(WriteDefaults(c) ? "OK defaults" : "ERROR defaults: registry write failed");
      break;
    case ConsoleCommand::Kind::kTraceFile:
      say(WriteTraceFileSettings(c) ? "OK tracefile" : "ERROR tracefile: registry write failed");
      break;
    case ConsoleCommand::Kind::kQuit:
      break;
  }
}

}  // namespace zyl::osprel
