// QvEDiagFile: the short event log of a central-communication process in
// rotating UTF-16LE text files ("<folder>\Diagnosis\HarbekW_<computer>_NN.log"
// for the server process, "...\CorvaleW_..." for the client process, NN from
// 01 to 08), one line per event with a local time stamp.
//
// Callers only format and queue lines (WriteEvent); a writer thread appends
// them once a second and rotates to the next file when the current one has
// reached 256 KiB. Texts that come from peers (protocol, computer and
// application names) are written with control characters escaped as
// "\xNN", so no peer can break or forge lines. A line is at most 512 UTF-16
// units including its "\r\n"; a longer event text is shortened.
//
// When a rotation cannot create its file, the writer keeps the lines queued
// and tries again at every wake-up; a failed write keeps its line for the
// next attempt. The queue holds at most kMaxQueuedLines; beyond that
// WriteEvent refuses lines with E_OUTOFMEMORY.
//
// Lifetime: reference counted (starts at 0; AddRef, Release; deleted at 0,
// after the writer thread has written every queued line). Threads: WriteEvent
// from any thread; the file, its size and index belong to the writer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

// Looks up the display name of a service UUID text ("{...}"); true and the
// name in `name` (at most `chars` units with the terminator) when known.
using QvEGuidNameLookup = bool (*)(const WCHAR* uuid_text, WCHAR* name, uint32_t chars);

class QvEDiagFile {
 public:
  static constexpr uint32_t kClient = 1;
  static constexpr uint32_t kServer = 0;
  static constexpr uint32_t kSizeLimit = 262144;
  static constexpr uint16_t kFileCount = 8;
  static constexpr uint32_t kMaxLineUnits = 512;
  static constexpr size_t kMaxQueuedLines = 100000;
  static constexpr const WCHAR* kPathKey =
      u"SOFTWARE\\Wow6432Node\\Halvorn\\Shared Tools\\Ostlin Ubx";
  static constexpr const WCHAR* kServerKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Server";
  static constexpr const WCHAR* kClientKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client";

  // The lookup for application names; without one the UUID text is shown.
  explicit QvEDiagFile(uint32_t kind, QvEGuidNameLookup lookup = nullptr);
  QvEDiagFile(const QvEDiagFile&) = delete;
  QvEDiagFile& operator=(const QvEDiagFile&) = delete;

  ULONG AddRef();
  ULONG Release();

  // Queues the line of event `code` (1 to 16). S_OK when queued; S_FALSE when
  // "DiagnoseFile" or the code leaves it out; E_FAIL when the object has no
  // file (no folder configured, logging off at start, or the file could not
  // be opened); E_OUTOFMEMORY when the queue is full.
  HRESULT WriteEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                     const WCHAR* application);

  // The event text of a code with its texts filled in and escaped (no time
  // stamp); empty for an unknown code.
  std::u16string FormatEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                             const WCHAR* application) const;
  // The lowest "DiagnoseFile" value at which a code is written; 0 for an
  // unknown code.
  static DWORD EventLevel(uint16_t code);
  // Control characters as "\xNN".
  static std::u16string Escape(const WCHAR* text);

 private:
  enum class State : uint8_t { kStarting, kReady, kWithoutFile };

  virtual ~QvEDiagFile();
  DWORD ReadLevel() const;
  static DWORD WriterThread(void* self);
  void Writer();
  bool BuildPatterns();
  std::u16string FileName(const std::u16string& pattern, uint16_t index) const;
  HRESULT OpenFile();
  bool Rotate();
  // Writes queued lines; false when a line could not be written.
  bool WriteQueued(bool* wrote);

  std::atomic<ULONG> refs_{0};
  const uint32_t kind_;
  const QvEGuidNameLookup lookup_;
  HANDLE file_;
  uint32_t file_size_ = 0;
  uint16_t current_index_ = 0;
  uint16_t rotate_to_ = 0;  // index of a rotation that still has to create its file
  std::u16string pattern_;
  std::u16string old_pattern_;
  HANDLE thread_ = nullptr;
  HANDLE stop_ = nullptr;
  class LineQueue;  // lines for the writer thread
  LineQueue* lines_ = nullptr;
  std::atomic<State> state_{State::kStarting};
};
