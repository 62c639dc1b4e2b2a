// CDiagnosis: every trace line and event-log entry of the redundancy
// control.
//
// A trace line ("dd.MM. HH:mm:ss:mmmm [tid] text") goes to three places:
// the diagnosis library's object of the module (type 4 lines, without the
// time), the program's rotating log files, and the diagnosis viewer as a
// type 1 document. The writer thread (lowest priority, its own message
// queue) does the slow part: callers only post a heap copy of the line
// (batches of lines, one WM_DIAG_TRACE for each, taken whole by the writer;
// a document asked for ends the batch so that its place among the lines is
// kept), so tracing never blocks on files or the viewer. The
// thread also writes the state document (WM_DIAG_STATE_CHANGED, type 2) and
// the title document (WM_DIAG_TITLE, type 3) that the module asks for.
//
// Log files: <Path of "Ostlin Ubx">\Diagnosis\RC_<computer>_NN.log, NN from
// 01 to "MaxLogRotate"; each starts with the UTF-8 byte-order mark, every
// line is UTF-8 ending with CR LF. A file is rotated before the line that
// would take it past "MaxLogFileSize" bytes. Lines of level 0x100 (state
// broadcasts) never go to the files. The writer keeps the current file open
// and writes the lines it took together in one write per file; before each
// such write it looks the file up by name, so a file removed meanwhile
// counts as missing (the next file of the ring is begun). Lines traced
// before the object is destroyed are all written.
//
// Viewer documents (UTF-16, no byte-order mark, a zero character after
// them) go into the viewer's mapping "Global\Tandrel:DiagData" under the
// mutex "Global\Tandrel:DiagSync", after the viewer set
// "Global\Tandrel:DiagReadyForUpdate" (waited for at most kReadyWaitMs: a
// viewer that ended never stops the writer); "Global\Tandrel:DiagUpdateAvailable"
// announces each one. Texts from elsewhere in the documents (trace lines,
// application and client names, computer names) are escaped for XML.
//
// Ownership: one object per program run, owned by the module; it holds the
// library object from its construction to Close. Threads: any thread
// traces; the writer thread alone touches the log files and the mapping.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace zyl::redundancy {

constexpr UINT WM_DIAG_TRACE = 0x8029;
constexpr DWORD kDiagnosisAllLevels = 0xFFFFFFFF;

// The three documents (also what tests parse).
std::u16string TraceDocument(const std::u16string& line);
std::u16string TitleDocument(const std::u16string& pair_text);
// "dd.MM. HH:mm:ss:mmmm [tid] " (the thread in hexadecimal, at least four
// places, space-filled) and the text, cut at 2047 characters.
std::u16string TraceLine(const SYSTEMTIME& time, DWORD thread_id, std::u16string_view text);
// The same line in UTF-8 from UTF-8 text: cut at 2047 UTF-16 places and
// with ill-formed sequences as U+FFFD, so that the file gets the bytes the
// UTF-16 line would give.
std::string TraceLineUtf8(const SYSTEMTIME& time, DWORD thread_id, std::string_view text);
// XML text with "&", "<", ">", the double quote and the apostrophe escaped.
std::u16string EscapeXml(const std::u16string& text);

struct DiagnosisSettings {
  DWORD DefaultLevel = 0;
  bool TraceToFile = true;
  DWORD MaxLogFileSize = 3145728;
  WORD MaxLogRotate = 10;
};
// "SOFTWARE\HALVORN\OSTLIN\DIAGNOSIS\LEVELS\<module>", with the bounds
// applied.
DiagnosisSettings ReadDiagnosisSettings(const std::u16string& module);

struct DiagnosisHooks {
  // Whether the viewer runs (the module's flag).
  std::function<bool()> viewer_runs;
  // The state document and the window title's pair text.
  std::function<std::u16string()> state_document;
  std::function<std::u16string()> pair_text;
  // The handshake objects the module created (may be null: no documents).
  HANDLE ready = nullptr;
  HANDLE sync = nullptr;
  HANDLE update = nullptr;
  // What differs between the programs that trace through this object: the
  // log files' prefix, the viewer's mapping and the event-log source.
  std::u16string file_prefix = u"RC_";
  std::u16string data_mapping = u"Global\\Tandrel:DiagData";
  std::u16string event_source = u"Tandrel";
};

class CDiagnosis final : public CDiagnosisBase {
 public:
  // How long a document waits for the viewer to be ready.
  static constexpr DWORD kReadyWaitMs = 2000;

  // `library` is the module's object of the diagnosis library (null: every
  // trace line is dropped). The writer thread runs when this returns.
  CDiagnosis(CDiagnosisBase* library, const std::u16string& module,
             const std::u16string& computer, DiagnosisHooks hooks);
  ~CDiagnosis() override;

  // One trace line with this level mask (kDiagnosisAllLevels: every level).
  void Trace(DWORD level, std::u16string_view text);
  // The same from UTF-8 text (see TraceLineUtf8): the line stays UTF-8 on
  // its way to the file; the viewer's document and the library get it in
  // UTF-16.
  void TraceUtf8(DWORD level, std::string_view text);
  // An event-log entry: code 257 error, 273 warning, others none; the text
  // is traced with every level in any case.
  void EventEntry(DWORD code, const std::u16string& text);
  DWORD WriterThreadId() const { return writer_thread_id_.load(); }
  // Re-reads the four settings (applied on the writer thread).
  void ReadSettings();
  // The current log file (empty without one); for diagnosis and tests.
  std::u16string CurrentLogFile();
  // Posts a request for a state (WM_DIAG_STATE_CHANGED) or title document.
  void RequestDocument(UINT message);

  // CDiagnosisBase.
  void Close() override;
  void TraceW(DWORD type, DWORD level, const WCHAR* format, ...) override;
  void TraceA(DWORD type, DWORD level, const char* format, ...) override;
  void WriteW(const WCHAR* text) override;
  void WriteA(const char* text) override;
  DWORD GetType() override;
  DWORD GetLevel() override;
  BOOL IsTraceEnabled(DWORD, DWORD) override { return TRUE; }
  void TraceContextW(DWORD type, DWORD level, DWORD context, const WCHAR* format, ...) override;
  void TraceContextA(DWORD type, DWORD level, DWORD context, const char* format, ...) override;
  BOOL IsTraceEnabledContext(DWORD, DWORD, DWORD) override { return TRUE; }
  // The text as one trace line (the RPC wrappers and links trace this way).
  void TraceTextW(DWORD type, DWORD level, const WCHAR* text) override;
  void TraceTextA(DWORD type, DWORD level, const char* text) override;

 private:
  void WriterThread();
  // A line as its caller traced it: in UTF-16 (`text`), or in UTF-8 as
  // `size` bytes at `offset` of its batch's `utf8` (`text` then empty); it
  // is converted where it goes only.
  struct QueuedLine {
    std::u16string text;
    size_t offset;
    size_t size;
    DWORD level;
  };
  struct Batch {
    std::vector<QueuedLine> lines;
    std::string utf8;
  };
  // Puts a line (`text`, or else `utf8`) into the current batch (waking
  // the writer for a new one).
  void Queue(std::u16string text, std::string_view utf8, DWORD level);
  // A type 4 library's line: "[tid] text\n".
  static void TraceToLibrary(CDiagnosisBase* library, DWORD level, std::u16string_view text);
  // Handles the oldest batch of lines (`all`: every batch), then writes
  // what goes to the file.
  void TakeLines(bool all);
  // One line of taking_.
  void OnTrace(const QueuedLine& line);
  // Adds the line's UTF-8 bytes with CR LF to out_ (rotating first when
  // they do not fit).
  void AppendLog(std::string_view bytes);
  // Writes out_ to the open file; closes the file.
  void WriteOut();
  void CloseLog();
  // Makes sure the current file is open (false: none can be) and knows its
  // size; `rotate` is set when it is missing.
  bool OpenLog(bool* rotate);
  void Rotate();
  void ChooseStartIndex();
  HRESULT WriteDocument(const std::u16string& document);
  std::u16string LogName(WORD index) const;
  std::u16string StateDocumentOrEmpty();

  std::atomic<CDiagnosisBase*> library_;
  const std::u16string module_;
  const std::u16string computer_;
  DiagnosisHooks hooks_;

  // Writer-thread state.
  DiagnosisSettings settings_;
  std::u16string base_;       // folder + "\RC_" + computer; empty: no files
  std::u16string old_single_; // base + ".log", removed at the first rotation
  std::u16string current_;
  WORD index_ = 1;
  std::mutex name_lock_;  // guards current_ for CurrentLogFile
  HANDLE log_ = nullptr;  // current_ opened for appending, or null
  ULONGLONG log_size_ = 0;  // its size as written (out_ not counted)
  bool log_checked_ = false;  // looked up since the lines were taken
  std::string out_;  // bytes for the open file, written in one go
  Batch taking_;

  std::mutex lines_lock_;  // guards batches_, batch_closed_
  std::deque<Batch> batches_;
  bool batch_closed_ = false;  // the next line begins a batch

  std::thread writer_;
  std::atomic<DWORD> writer_thread_id_{0};
};

}  // namespace zyl::redundancy
