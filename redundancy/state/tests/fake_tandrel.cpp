#include "redundancy/state/tests/fake_tandrel.h"

#include <algorithm>
#include <set>

#include "platform/apartment/com_apartment.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/mutex.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/computer_name.h"
#include "redundancy/control/telegram/telegram_codec.h"
#include "redundancy/rpc/rpc_server_dll.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace zyl::test {


// The thread starts here and uses the lock, the lines and the stop flag at once, so reader_ must
// stay the last member declared.
ChildLines::ChildLines(ChildProcess* child) : child_(child), reader_([this] { Read(); }) {}

ChildLines::~ChildLines() {
  stop_.store(true);
  reader_.join();
}

bool ChildLines::Has(const std::string& line) { return Count(line) > 0; }

// Counts whole-line matches since the reader started. Lines are not removed, so a caller that
// waits for a new one has to compare with an earlier count.
size_t ChildLines::Count(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

// Succeeds at once if the line has already been read.
bool ChildLines::WaitFor(const std::string& line, std::chrono::milliseconds wait) {
  return WaitUntil([&] { return Has(line); }, wait);
}

void ChildLines::Read() {
  while (!stop_.load()) {
    if (auto line = child_->ReadLine(100ms)) {
      // Taken after the line has arrived, so that Has and Count are not blocked while the reader
      // waits.
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back(*line);
    }
  }
}

std::string FakeTandrel::Start(const std::string& harbek_program, const std::string& corvale_program) {
  const DWORD one = 1;
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\PROTOCOLS", u"ncacn_ip_tcp",
                      REG_DWORD, &one, sizeof(one)) != ERROR_SUCCESS)
    return "the RPC protocol setting";
  const std::string failed = programs_.Start(harbek_program, corvale_program);
  if (!failed.empty()) return failed;
  programs_started_ = true;
  child_ = ChildProcess::Start("fake_tandrel");
  // Must come before ChildLines exists, whose thread would otherwise compete for the "ready" line.
  if (!child_.WaitForLine("ready", 30s)) return "the stand-in is not ready";
  lines_ = std::make_unique<ChildLines>(&child_);
  return "";
}

bool FakeTandrel::Stop() {
  bool ended = true;
  // Joins the reader first, as it still reads from child_.
  lines_.reset();
  if (child_.valid()) {
    child_.CloseInput();
    // A child that has not ended after 30 s counts as -1, and so as a failure.
    ended = child_.Wait(30s).value_or(-1) == 0;
  }
  // Stop stands before the && so that the programs are stopped even when the child ended badly.
  if (programs_started_) ended = programs_.Stop() && ended;
  programs_started_ = false;
  return ended;
}

bool FakeTandrel::Tell(const std::string& command) {
  // Counted before the command is written; a quick answer could otherwise be part of the starting
  // count and the wait would miss it. "not sent" is a different line, so a failed send makes this
  // run out its 30 s and return false.
  const size_t before = lines_->Count("sent");
  return child_.WriteLine(command) && WaitUntil([&] { return lines_->Count("sent") > before; }, 30s);
}

bool FakeTandrel::Sync() {
  const size_t before = lines_->Count("mark");
  return child_.WriteLine("mark") && WaitUntil([&] { return lines_->Count("mark") > before; }, 30s);
}

std::string FakeTandrelAnnounce(const std::string& form) {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 2] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(name, &size);
  return "announce " + form + " " + platform::Utf16ToUtf8Lossy(std::u16string(name, size).substr(0, 15));
}

}  // namespace zyl::test

namespace {

CRPCServerDLL* g_server = nullptr;
std::atomic<DWORD> g_client{0};
std::mutex g_lock;
// State messages sent to a client on every announce ("|"-separated), and
// the clients connected.
std::string g_auto;
std::set<DWORD> g_clients;

bool SendState(DWORD client, const std::string& text) {
  std::vector<BYTE> bytes;
  zyl::redundancy::EncodeForPeer(zyl::platform::Utf8ToUtf16Lossy(text).c_str(), &bytes, true);
  RPCDataRecord record{0, static_cast<DWORD>(bytes.size()), bytes.data()};
  return g_server->SendData(&record, client, 1);
}

// "sending" comes before the message leaves: whatever the message causes
// in the client comes after the line in the stand-in's output.
void SayState(DWORD client, const std::string& text) {
  zyl::test::ChildSay("sending");
  zyl::test::ChildSay(SendState(client, text) ? "sent" : "not sent");
}

// Reports connects, disconnects and every announce with its form.
BOOL FakeTandrelReceive(DWORD client, const RPCDataRecord* record, void*) {
  if (record->data == nullptr) {
    if (record->kind == RPC_CS_CONNECT) {
      g_client.store(client);
      std::lock_guard<std::mutex> hold(g_lock);
      g_clients.insert(client);
    }
    if (record->kind == RPC_CS_DISCONNECT || record->kind == RPC_CS_S_CLIENT_RUNDOWN) {
      {
        std::lock_guard<std::mutex> hold(g_lock);
        // Removed before "disconnect" is said, so a test that has seen the line can broadcast
        // without reaching for this client.
        g_clients.erase(client);
      }
      zyl::test::ChildSay("disconnect");
    }
    return TRUE;
  }
  if (record->kind == 0) {
    // An announce also makes its sender the target of the next "state", "version" or "short"
    // command.
    g_client.store(client);
    std::u16string text;
    const HRESULT hr = zyl::redundancy::DecodeTelegram(record->data, record->length, &text);
    zyl::test::ChildSay(std::string(hr == S_OK ? "announce utf16 " : "announce ansi ") +
                        zyl::platform::Utf16ToUtf8Lossy(text.c_str()));
    std::string replies;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_clients.insert(client);
      // Copied under the lock and sent after it is released, so sending does not hold up the
      // command loop.
      replies = g_auto;
    }
    for (size_t at = 0; !replies.empty() && at <= replies.size();) {
      // With no further bar the piece runs to the end. "2HOSTA|3HOSTA" is cut at 0 to 6 and 7 to
      // 13; then at is 14, past the size of 13, and the loop ends.
      const size_t bar = std::min(replies.find('|', at), replies.size());
      SayState(client, replies.substr(at, bar - at));
      at = bar + 1;
    }
  }
  return TRUE;
}

}  // namespace

ZYL_CHILD(fake_tandrel) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  CRPCServerDLL server(1, 0, nullptr);
  // Set before the callback is registered, because an announce may be answered through this
  // pointer as soon as clients can connect.
  g_server = &server;
  server.SetCallback(&FakeTandrelReceive, nullptr);
  if (!server.Connect()) return 3;
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(300s)) {
    // Read after the command has arrived, so the target is the client that was last at that
    // moment.
    const DWORD client = g_client.load();
    if (line->rfind("state ", 0) == 0) {
      SayState(client, line->substr(6));
    } else if (line->rfind("broadcast ", 0) == 0) {
      std::set<DWORD> clients;
      {
        std::lock_guard<std::mutex> hold(g_lock);
        clients = g_clients;
      }
      // With no client connected the answer is "not sent".
      bool all = !clients.empty();
      // The send stands before the && so that one failure does not keep the message from the
      // remaining clients.
      for (DWORD c : clients) all = SendState(c, line->substr(10)) && all;
      zyl::test::ChildSay(all ? "sent" : "not sent");
    } else if (*line == "mark") {
      // Every line said before the command came precedes the answer.
      zyl::test::ChildSay("mark");
    } else if (line->rfind("auto ", 0) == 0) {
      std::lock_guard<std::mutex> hold(g_lock);
      g_auto = line->substr(5);
      zyl::test::ChildSay("auto set");
    } else if (line->rfind("version ", 0) == 0 || *line == "short") {
      const DWORD version = *line == "short" ? 0 : std::stoul(line->substr(8), nullptr, 16);
      BYTE raw[4];
      // Lowest byte first: "version 07030000" goes out as 00 00 03 07.
      for (int i = 0; i < 4; ++i) raw[i] = static_cast<BYTE>(version >> (8 * i));
      // The short record declares 2 bytes, below the 4 that ReadVersionRecord requires.
      RPCDataRecord record{2, *line == "short" ? 2u : 4u, raw};
      zyl::test::ChildSay(server.SendData(&record, client, 1) ? "sent" : "not sent");
    }
  }
  server.Disconnect();
  return 0;
}
