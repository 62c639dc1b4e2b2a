// The diagnosis memory shared by every process that traces and the diagnosis
// viewer: names of the shared objects, the header layout, the telegram record
// layout and the command numbers. The layout is a contract with other
// processes (and other builds of the viewer): every field is a little-endian
// u32 at a fixed byte offset, records lie back to back without alignment.
//
// Header (56 bytes at offset 0), then the ring from kRingStart up to kRingEnd;
// the last 56 bytes of the mapping are never used. Every access to the memory
// happens while holding the mutex kMemoryMutexName.
#pragma once

#include <cstring>

#include "platform/base/types.h"

namespace zyl::diag {

inline constexpr const WCHAR* kMemoryName = u"Global\\QvGlobalDiagnosisMemory";
inline constexpr const WCHAR* kMemoryMutexName = u"Global\\QvGlobalDiagnosisMemoryMUT";
inline constexpr const WCHAR* kWriteEventName = u"Global\\QvGlobalDiagnosisWriteEvent";
inline constexpr const WCHAR* kCallbackEventName = u"Global\\QvGlobalDiagnosisCallbackEvent";
inline constexpr const WCHAR* kReadyEventName = u"Global\\QvGlobalDiagnosisCallbackEventReady";
inline constexpr const WCHAR* kDisconnectEventName = u"Global\\QvGlobalDiagnosisDisconnectEvent";
// The settings read by the processes and written by the viewer: trace-file
// settings, and the masks of each module (a subkey of kLevelsKey).
inline constexpr const WCHAR* kDiagnosisKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS";
inline constexpr const WCHAR* kLevelsKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS";
// Per-process mailbox events, formatted with the decimal process id.
inline constexpr const WCHAR* kMailboxEventFormat = u"Global\\QvGlobalDiagnosisCallbackEvent%d";
inline constexpr const WCHAR* kMailboxReadyEventFormat =
    u"Global\\QvGlobalDiagnosisCallbackEventReady%d";

// Header layout.
inline constexpr DWORD kHeaderSize = 56;
inline constexpr DWORD kRingStart = 56;
inline constexpr DWORD kRingEnd = 262144;
inline constexpr DWORD kMappingSize = kHeaderSize + kRingEnd;  // 262200
inline constexpr DWORD kOffWrite = 0;
inline constexpr DWORD kOffRead = 4;
inline constexpr DWORD kOffWrapMark = 8;
inline constexpr DWORD kOffEnd = 12;
inline constexpr DWORD kOffStart = 16;
inline constexpr DWORD kOffViewerPid = 32;
inline constexpr DWORD kOffMailTarget = 36;
inline constexpr DWORD kOffMailModule = 40;
inline constexpr DWORD kOffMailCommand = 44;
inline constexpr DWORD kOffMailValue = 48;

// Telegram record layout.
inline constexpr DWORD kTeleOffKind = 0;
inline constexpr DWORD kTeleOffLength = 4;
inline constexpr DWORD kTeleOffTime = 8;  // SYSTEMTIME, 8 x u16
inline constexpr DWORD kTeleOffModule = 28;
inline constexpr DWORD kTeleOffPid = 32;
inline constexpr DWORD kTeleOffFirst = 36;
inline constexpr DWORD kTeleOffSecond = 40;
inline constexpr DWORD kTeleOffText = 64;
inline constexpr DWORD kTeleOverhead = 72;  // header 64 + reserved tail 8
inline constexpr DWORD kUnicodeFlag = 0x80000000u;
// The longest record a writer produces; longer texts are cut to fit. Keeps
// every record far below the ring's size.
inline constexpr DWORD kMaxTelegramLength = 65536;

// Telegram kinds (low bits of the kind field).
inline constexpr DWORD kKindTrace = 1;
inline constexpr DWORD kKindPage = 2;
inline constexpr DWORD kKindModule = 17;
inline constexpr DWORD kKindProcess = 18;
inline constexpr DWORD kKindClose = 33;

// Commands of the viewer; the same numbers are thread message numbers.
inline constexpr DWORD kCmdSetLevel = 1324;
inline constexpr DWORD kCmdSetType = 1325;
inline constexpr DWORD kCmdInfoRequest = 1326;
inline constexpr DWORD kCmdSetContext = 1327;
inline constexpr DWORD kCmdViewerPresent = 1328;  // posted within the process only
inline constexpr DWORD kCmdReadSettings = 1329;

// Unaligned little-endian access (the host is x86-64, little-endian).
inline DWORD LoadU32(const void* base, DWORD offset) {
  DWORD v;
  std::memcpy(&v, static_cast<const BYTE*>(base) + offset, sizeof v);
  return v;
}
inline void StoreU32(void* base, DWORD offset, DWORD value) {
  std::memcpy(static_cast<BYTE*>(base) + offset, &value, sizeof value);
}

// Empties the mailbox (target, module, command and value).
inline void ClearMailbox(void* memory) {
  for (DWORD off = kOffMailTarget; off < kOffMailValue + 4; off += 4) StoreU32(memory, off, 0);
}

}  // namespace zyl::diag
