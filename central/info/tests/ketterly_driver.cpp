/*
 * Runs Ketterly's exports in a child process and gives a test the means to command it by lines of
 * text. In the child, a reader thread posts each line to the main thread, where Execute calls the
 * export and prints the result. In the test, Driver writes a line and reads the answer, either one
 * line or a list closed by "end". Both sides must agree on the number of answer lines, since a
 * line left unread is taken as the answer to the next command.
 */
#include "central/info/tests/ketterly_driver.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "central/info/ketterly.h"
#include "discovery/scarrow.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"
#include "platform/kernel/message_queue.h"
#include "platform/thread/thread.h"

namespace zyl::ketterly::test {

namespace {

constexpr auto kAnswer = std::chrono::milliseconds(20000);
constexpr UINT kCommandMessage = WM_APP + 1;

// If OnClientInfo runs on another thread than Execute, the lock keeps each line whole. It covers
// one line only, so a callback's line may still fall between the lines of a list.
std::mutex g_say;
void Say(const std::string& line) {
  std::lock_guard guard(g_say);
  zyl::test::ChildSay(line);
}

// E_INVALIDARG gives "hr=0x80070057": 13 characters and the terminator, which fit the 16. The
// tests build their expected texts in the same format.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "hr=0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::u16string Wide(const std::string& s) { return zyl::platform::Utf8ToUtf16Lossy(s); }
std::string Narrow(const std::u16string& s) { return zyl::platform::Utf16ToUtf8Lossy(s); }

// Hands out the words of a command from left to right. Because C++ does not fix the order in which
// call arguments are evaluated, Execute reads the words into locals first and leaves at most one
// read inside the call itself.
struct Args {
  explicit Args(const std::string& line) : stream(line) {}
  std::string Next() {
    std::string s;
    stream >> s;
    return s;
  }
  // "-" is a null text.
  const WCHAR* Text(std::u16string& holder) {
    std::string s = Next();
    if (s == "-") return nullptr;
    // The result points into holder, so a command with two texts needs two holders. A missing word
    // gives an empty text, not null.
    holder = Wide(s);
    return holder.c_str();
  }
  // "-" is a null pointer, while "0" is a pointer to an all-zero GUID, so a test can pass either.
  const GUID* Guid(GUID& holder) {
    std::string s = Next();
    if (s == "-") return nullptr;
    if (s == "0") {
      holder = GUID{};
      return &holder;
    }
    zyl::platform::ParseGuid(std::string_view(s), &holder);
    return &holder;
  }
  // std::stoul throws if the word is missing or is no number, and nothing here catches that: a
  // command has to supply all its numbers.
  unsigned long Number() { return std::stoul(Next()); }
  std::istringstream stream;
};

// The server flag must be true exactly when Record is KetterlyCServer. Both branches of the name's
// choice are compiled for both record types, which is why they cast.
template <class Record>
void PrintRecords(const Record* records, uint16_t count, bool server) {
  for (uint16_t i = 0; i < count; ++i) {
    const Record& r = records[i];
    uint16_t state = 0;
    // Without a service the record gives its combined state. In the tests, services in states 1
    // and 2 make a server 2 but a client 1.
    r.GetConnectState(nullptr, &state);
    std::string line =
        "entry " +
        Narrow(server ? reinterpret_cast<const KetterlyCServer&>(r).GetHostName()
                      : reinterpret_cast<const KetterlySClient&>(r).GetClientName()) +
        " proto=" + Narrow(r.GetProtocol()) + " state=" + std::to_string(state) +
        " refs=" + std::to_string(r.GetGUIDObjectsRefCount()) +
        " objects=" + std::to_string(r.GetGUIDObjectsCount()) +
        " active=" + std::to_string(r.GetActiveHostCount());
    // With if constexpr the call is left out for KetterlySClient, which therefore needs no
    // GetODIObjID.
    if constexpr (std::is_same_v<Record, KetterlyCServer>)
      line += " odi=" + std::to_string(r.GetODIObjID());
    Say(line);
    // Goes through the whole array and skips places without references, so the used ones need not
    // be adjacent.
    for (int o = 0; o < r.GetGUIDObjectMAXCount(); ++o) {
      const tagQvEGUIDObject& object = r.GetGUIDObjectArrayPtr()[o];
      if (!object.wRefs) continue;
      // One group per process in use: id, references, active-host count, state. "20:2:0:0;" is
      // process 20 with two references, not active, in state 0.
      std::string slot_list;
      for (const auto& slot : object.processes)
        if (slot.wRefs)
          slot_list += std::to_string(slot.dwPID) + ":" + std::to_string(slot.wRefs) + ":" +
                   std::to_string(slot.wActiveHost) + ":" + std::to_string(slot.wConnectState) +
                   ";";
      Say("object " + zyl::platform::FormatGuidA(object.guid) + " refs=" +
          std::to_string(object.wRefs) + " active=" + std::to_string(object.wActiveHost) +
          " state=" + std::to_string(object.wConnectState) + " slots=" + slot_list);
    }
  }
}

// The context is the tag given to "watch"; it shows which registration a line belongs to.
void OnClientInfo(void*, BSTR xml, void* context) {
  Say(std::string(static_cast<const char*>(context)) + " " + Narrow(xml ? xml : u""));
}

void Execute(const std::string& line) {
  Args a(line);
  const std::string command = a.Next();
  std::u16string t1, t2;
  GUID g1;
  if (command == "cinit") return Say(Hex(KetterlyC_Init()));
  if (command == "cfree") return Say(Hex(KetterlyC_Free()));
  if (command == "cadd") {
    const WCHAR* host = a.Text(t1);
    const GUID* guid = a.Guid(g1);
    const WCHAR* proto = a.Text(t2);
    return Say(Hex(KetterlyC_ServerAdd(host, guid, proto, static_cast<DWORD>(a.Number()))));
  }
  if (command == "cremove") {
    const WCHAR* host = a.Text(t1);
    const GUID* guid = a.Guid(g1);
    return Say(Hex(KetterlyC_ServerRemove(host, guid, static_cast<DWORD>(a.Number()))));
  }
  if (command == "cstate") {
    const WCHAR* host = a.Text(t1);
    const GUID* guid = a.Guid(g1);
    uint16_t state = static_cast<uint16_t>(a.Number());
    return Say(
        Hex(KetterlyC_SetServerConnectState(host, guid, state, static_cast<DWORD>(a.Number()))));
  }
  if (command == "crstate") {
    const WCHAR* host = a.Text(t1);
    const GUID* guid = a.Guid(g1);
    LONG rstate = static_cast<LONG>(a.Number());
    BOOL active = static_cast<BOOL>(a.Number());
    return Say(
        Hex(KetterlyC_SetServerRState(host, guid, rstate, active, static_cast<DWORD>(a.Number()))));
  }
  if (command == "cget") {
    KetterlyCServer* records = nullptr;
    uint16_t count = 0;
    // Reads the word directly because a missing one must become null, which lists all servers;
    // Text would pass an empty name instead.
    std::string host = a.Next();
    std::u16string wide = Wide(host);
    HRESULT hr =
        KetterlyC_GetServerInfoArray(host.empty() ? nullptr : wide.c_str(), &records, &count);
    Say(Hex(hr) + " count=" + std::to_string(count) + " array=" + (records ? "yes" : "no"));
    if (SUCCEEDED(hr)) PrintRecords(records, count, true);
    // The array is the caller's to free. CoTaskMemFree accepts null, so the failure case needs no
    // test of its own.
    CoTaskMemFree(records);
    return Say("end");
  }
  if (command == "crefresh") return Say(Hex(KetterlyC_RefreshODIObject(a.Text(t1))));
  if (command == "corphan") return Say(Hex(KetterlyC_CheckOrphanedPIDEntry()));
  if (command == "csubscribe")
    return Say(Hex(KetterlyC_SubscribeInfoEventRefChange(static_cast<LONG>(a.Number()))));
  if (command == "sinit") return Say(Hex(KetterlyS_Init()));
  if (command == "sfree") return Say(Hex(KetterlyS_Free()));
  if (command == "sadd") {
    const WCHAR* name = a.Text(t1);
    const GUID* guid = a.Guid(g1);
    return Say(Hex(KetterlyS_ClientAdd(name, guid, a.Text(t2))));
  }
  if (command == "sremove") {
    const WCHAR* name = a.Text(t1);
    return Say(Hex(KetterlyS_ClientRemove(name, a.Guid(g1))));
  }
  if (command == "sstate") {
    const WCHAR* name = a.Text(t1);
    const GUID* guid = a.Guid(g1);
    return Say(Hex(KetterlyS_SetClientConnectState(name, guid, static_cast<uint16_t>(a.Number()))));
  }
  if (command == "sactive") {
    const WCHAR* name = a.Text(t1);
    return Say(Hex(KetterlyS_ClientUseAsActiveHost(name, static_cast<uint16_t>(a.Number()))));
  }
  if (command == "sget") {
    KetterlySClient* records = nullptr;
    uint16_t count = 0;
    HRESULT hr = KetterlyS_GetClientInfoArray(nullptr, &records, &count);
    Say(Hex(hr) + " count=" + std::to_string(count));
    if (SUCCEEDED(hr)) PrintRecords(records, count, false);
    CoTaskMemFree(records);
    return Say("end");
  }
  if (command == "snum") {
    DWORD count = 0;
    HRESULT hr = KetterlyS_GetNumRTClients(&count);
    return Say(Hex(hr) + " count=" + std::to_string(count));
  }
  if (command == "sxml") {
    BSTR xml = nullptr;
    HRESULT hr = KetterlyS_GetClientInfo(&xml);
    Say(Hex(hr) + " " + Narrow(xml ? xml : u""));
    SysFreeString(xml);
    return;
  }
  if (command == "ssubscribe")
    return Say(Hex(KetterlyS_SubscribeInfoEventRefChange(static_cast<LONG>(a.Number()))));
  if (command == "watch") {
    // The callback keeps a pointer to its tag. Each string has its own allocation, so the pointer
    // stays valid when the vector grows, and no tag is ever removed, not even by "unwatch".
    static std::vector<std::unique_ptr<std::string>> tags;
    tags.push_back(std::make_unique<std::string>(a.Next()));
    void* handle = nullptr;
    // The first list is delivered before this returns, so on success the tagged line precedes the
    // result line: the test gets the list from Call and the handle from NextLine.
    HRESULT hr =
        KetterlyS_RegisterClientInfoChangedCallback(OnClientInfo, tags.back()->data(), &handle);
    char text[32];
    std::snprintf(text, sizeof text, "%p", handle);
    return Say(Hex(hr) + " handle=" + text);
  }
  if (command == "unwatch") {
    // Reads back the text that "watch" printed with the same format.
    void* handle = nullptr;
    std::sscanf(a.Next().c_str(), "%p", &handle);
    return Say(Hex(KetterlyS_UnregisterClientInfoChangedCallback(handle)));
  }
  if (command == "name") {
    WCHAR buffer[51];
    std::u16string text = Wide(a.Next());
    HRESULT hr = QvEGetStringFromGUIDString(text.c_str(), buffer, 50);
    // The buffer is not initialized, so it is printed only after success.
    return Say(Hex(hr) + (SUCCEEDED(hr) ? " " + Narrow(buffer) : std::string()));
  }
  if (command == "odilist") {
    // This computer's "KetterlyODIType" objects, as the discovery agent has
    // them: id, type, name, computer, state.
    struct Lister : CODIRequest {
      Lister() : CODIRequest(u"KetterlyDriver") {}
      void onEnumObject(void* record, const WCHAR* name, const WCHAR*) override {
        Say("odi " + std::to_string(odi_getObjectID(record)) + " " + Narrow(odi_getObjectType(record)) + " " +
            Narrow(name ? name : u"") + " " + Narrow(odi_getObjectComputer(record)) + " " +
            Narrow(odi_getObjectState(record)));
      }
    } lister;
    // "end" is said as soon as this returns, so the listing relies on every onEnumObject call
    // being made before then.
    lister.enumObjectList(u"<Filter><Type>KetterlyODIType</Type></Filter>");
    return Say("end");
  }
  // Answering an unknown command too keeps Driver from waiting out its 20 seconds.
  Say("unknown " + command);
}

}  // namespace

Driver::Driver() : m_child(zyl::test::ChildProcess::Start("ketterly_driver", {})) {
  // "ready" means the child's message queue exists and its reader has been started. The
  // constructor reports no failure itself; a test notices it by the answers that fail to come.
  if (m_child.ReadLine(kAnswer).value_or("") != "ready") m_child.Kill();
}

Driver::~Driver() {
  // A child the test ended already has no input to write to.
  if (m_child.valid() && !m_child.Wait(std::chrono::milliseconds(0))) {
    m_child.WriteLine("quit");
    m_child.Wait(kAnswer);
  }
}

// Reads one line only. Further lines stay unread, so a command that answers with a list belongs in
// CallList.
std::string Driver::Call(const std::string& command) {
  m_child.WriteLine(command);
  return m_child.ReadLine(kAnswer).value_or("");
}

std::vector<std::string> Driver::CallList(const std::string& command) {
  m_child.WriteLine(command);
  std::vector<std::string> lines;
  // The time limit holds for each line, not for the list. On a time-out the lines read so far are
  // returned, which looks the same as a complete list.
  for (;;) {
    auto line = m_child.ReadLine(kAnswer);
    if (!line || *line == "end") break;
    lines.push_back(*line);
  }
  return lines;
}

std::string Driver::NextLine(std::chrono::milliseconds timeout) {
  return m_child.ReadLine(timeout).value_or("");
}

}  // namespace zyl::ketterly::test

// The child: commands are read on a thread of their own and run on the main
// thread, which pumps its messages between them (the orphan timer's thread).
ZYL_CHILD(ketterly_driver) {
  using namespace zyl::ketterly::test;
  // As the central-communication processes, the child is in the
  // multithreaded apartment: the discovery library's calls need one.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue before the reader posts
  const DWORD main = GetCurrentThreadId();
  std::thread reader([main] {
    for (;;) {
      // An hour without a line ends the child just as "quit" does.
      auto line = zyl::test::ChildHear(std::chrono::hours(1));
      if (!line || *line == "quit") break;
      // The string passes to the main thread through the message; the loop below takes ownership
      // and frees it.
      PostThreadMessageW(main, kCommandMessage, 0,
                         reinterpret_cast<LPARAM>(new std::string(*line)));
    }
    // Makes GetMessageW return 0, which ends the main loop.
    PostThreadMessageW(main, WM_QUIT, 0, 0);
  });
  Say("ready");
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == kCommandMessage) {
      std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(msg.lParam));
      Execute(*line);
      // The message was posted to the thread, not to a window, so there is nothing to dispatch.
      continue;
    }
    // Timer callbacks run from here, so the scan that "corphan" asks for can run only between
    // commands.
    DispatchMessageW(&msg);
  }
  // Needed before the thread object is destroyed: destroying a joinable std::thread terminates the
  // process.
  reader.join();
  CoUninitialize();
  return 0;
}
