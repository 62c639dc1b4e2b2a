// Commands to other computers: routing by Host, running by the command
// language or a type server, replies carried back and handed to the
// waiting caller (in this process and in another one), and replies that
// name objects no command of this agent awaits.
#include "agent/remote_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "agent/tests/command_test_host.h"
#include "common/brevant_sec_attributes.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

using namespace std::chrono_literals;

namespace zyl::agent {
namespace {

using test::Narrow;
using test::Wide;

class FakeNetwork;

// One computer's agent: its command language and remote commands, over a
// network that hands telegrams straight to the other agents.
class TestAgent : public IRemoteCommandHost {
 public:
  TestAgent(FakeNetwork* network, std::u16string name)
      : host("<ComputerList><Computer>" + Narrow(name) + "</Computer></ComputerList>"),
        language(&host),
        commands(this),
        network_(network),
        name_(std::move(name)) {}
  ~TestAgent() override { Drain(); }

  const WCHAR* LocalName() override { return name_.c_str(); }
  DWORD TickCount() override { return tick; }
  bool QueueWork(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(pool_lock_);
    pool_.emplace_back(std::move(work));
    return true;
  }
  HRESULT SendToHost(const WCHAR* host, const WCHAR* text) override;
  HRESULT SendMulticast(const WCHAR* text) override;
  HRESULT RunBuiltIn(const WCHAR* body, CommandOrigin origin, BSTR* answer) override {
    return language.TalkByString(body, answer, origin);
  }
  HRESULT RunTyped(const WCHAR* type, const WCHAR* body, BSTR* answer) override {
    {
      std::lock_guard<std::mutex> lock(pool_lock_);
      typed.push_back(Narrow(type) + " " + Narrow(body));
    }
    if (std::u16string(type) != u"Echo") return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return GiveText(u"echo " + std::u16string(body), answer);
  }
  HRESULT PassToProjectManager(const WCHAR* text) override {
    std::lock_guard<std::mutex> lock(pool_lock_);
    packages.push_back(Narrow(text));
    return S_OK;
  }

  // Waits for every work item queued so far (and those they queue).
  void Drain() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> lock(pool_lock_);
        threads.swap(pool_);
      }
      if (threads.empty()) return;
      for (std::thread& thread : threads) thread.join();
    }
  }

  // Routes a command the way a local program hands it to its agent.
  HRESULT Send(const std::u16string& command, CommandOrigin origin = CommandOrigin::kLocalUser) {
    xml::xmlNode root;
    if (xml::xmlLoad(command.c_str(), &root) != S_OK) return E_INVALIDARG;
    return commands.Route(root, command.c_str(), origin);
  }

  test::RecordingCommandHost host;
  CCommandLanguage language;
  CRemoteCommands commands;
  DWORD tick = 1000;
  std::vector<std::string> packages;
  std::vector<std::string> typed;  // "type body" of every type-server call

 private:
  FakeNetwork* network_;
  std::u16string name_;
  std::mutex pool_lock_;
  std::vector<std::thread> pool_;
};

// Delivers a telegram the way the telegram interpreter passes it on, and
// keeps a log "to: root element".
class FakeNetwork {
 public:
  TestAgent* Add(const std::u16string& name) {
    agents_[name] = std::make_unique<TestAgent>(this, name);
    return agents_[name].get();
  }
  HRESULT Deliver(const std::u16string& from, const std::u16string& to, const WCHAR* text) {
    const std::u16string body(text);
    const bool reply = body.rfind(u"<UBXCommandReply>", 0) == 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      log_.push_back(Narrow(from) + ">" + Narrow(to) + (reply ? " reply" : " command"));
    }
    auto it = agents_.find(to);
    if (it == agents_.end()) return S_OK;  // a datagram that nobody receives
    return reply ? it->second->commands.OnReplyTelegram(text) : it->second->commands.OnCommandTelegram(text);
  }
  HRESULT DeliverToAll(const std::u16string& from, const WCHAR* text) {
    for (auto& [name, agent] : agents_) {
      if (name != from) Deliver(from, name, text);
    }
    return S_OK;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(lock_);
    return log_;
  }
  void DrainAll() {
    for (int round = 0; round < 3; ++round) {
      for (auto& entry : agents_) entry.second->Drain();
    }
  }

 private:
  std::map<std::u16string, std::unique_ptr<TestAgent>> agents_;
  std::mutex lock_;
  std::vector<std::string> log_;
};

HRESULT TestAgent::SendToHost(const WCHAR* host, const WCHAR* text) { return network_->Deliver(name_, host, text); }
HRESULT TestAgent::SendMulticast(const WCHAR* text) { return network_->DeliverToAll(name_, text); }

std::u16string UniqueId(int count) {
  return Wide("Global\\Command(" + std::to_string(getpid()) + ":" + std::to_string(count) + ":4711)");
}

std::u16string Command(const std::u16string& host, const std::u16string& type, const std::u16string& id,
                       const std::u16string& sender, const std::u16string& body, const char* timeout = nullptr) {
  std::u16string text = u"<UBXCommand><Header><Host>" + host + u"</Host><Type>" + type + u"</Type><UniqueID>" + id +
                        u"</UniqueID><CallerID>test.caller.id</CallerID><Sender>" + sender + u"</Sender>";
  if (timeout) text += u"<TimeOut>" + Wide(timeout) + u"</TimeOut>";
  return text + u"</Header>" + body + u"</UBXCommand>";
}

// The caller's side of a hand-over: its reply event, then the block and
// the acknowledgement.
class WaitingCaller {
 public:
  explicit WaitingCaller(std::u16string id) : id_(std::move(id)) {
    CBrevantSecAttributes attributes;
    event_ = CreateEventW(attributes, FALSE, FALSE, id_.c_str());
  }
  ~WaitingCaller() {
    if (event_) CloseHandle(event_);
  }
  bool ok() const { return event_ != nullptr; }

  // The reply text, or nothing when none came in time.
  std::optional<std::u16string> Reply(DWORD milliseconds) {
    if (WaitForSingleObject(event_, milliseconds) != WAIT_OBJECT_0) return std::nullopt;
    std::optional<std::u16string> text;
    const std::u16string memory_name = id_ + u"(MEM)";
    if (HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, memory_name.c_str())) {
      if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
        text = std::u16string(static_cast<const WCHAR*>(view));
        UnmapViewOfFile(view);
      }
      CloseHandle(mapping);
    }
    const std::u16string ack_name = id_ + u"(ACK)";
    if (HANDLE ack = OpenEventW(EVENT_MODIFY_STATE, FALSE, ack_name.c_str())) {
      SetEvent(ack);
      CloseHandle(ack);
    }
    return text;
  }

 private:
  std::u16string id_;
  HANDLE event_ = nullptr;
};

std::string ReplyPart(const std::u16string& reply, const WCHAR* path) {
  xml::xmlNode root;
  if (xml::xmlLoad(reply.c_str(), &root) != S_OK) return "not XML";
  return Narrow(ChildText(root, path));
}

class AgentRemoteCommandTest : public zyl::test::InstanceTest {
 protected:
  FakeNetwork network;
};

TEST_F(AgentRemoteCommandTest, UniqueIdForms) {
  const struct {
    const char* id;
    bool ok;
  } cases[] = {
      {"Global\\Command(12:1:4711)", true},
      {"Global\\Command(4294967295:4294967295:-5)", true},
      {"Global\\Command(12:1:4711", false},
      {"Global\\Command(12:1:4711)x", false},
      {"Global\\Command(12:1)", false},
      {"Global\\Command(:1:2)", false},
      {"Global\\Command(12345678901:1:2)", false},
      {"Global\\IsolateServerOnFault", false},
      {"Local\\Command(1:2:3)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CRemoteCommands::IsUniqueIdForm(Wide(c.id)), c.ok) << c.id;
}

TEST_F(AgentRemoteCommandTest, CommandToTheLocalComputerIsHandedOverWithoutTelegrams) {
  TestAgent* a = network.Add(u"ALPHA");
  WaitingCaller caller(UniqueId(1));
  ASSERT_TRUE(caller.ok());
  ASSERT_EQ(a->Send(Command(u"alpha", u"Built-In", UniqueId(1), u"ALPHA", u"<GetComputerList/>")), S_OK);
  const std::optional<std::u16string> reply = caller.Reply(10000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(ReplyPart(*reply, u"Header/hresult"), "0x00000000");
  EXPECT_EQ(ReplyPart(*reply, u"Result"), "<ComputerList><Computer>ALPHA</Computer></ComputerList>");
  // The list travels as text, not as markup.
  EXPECT_NE(reply->find(u"&lt;ComputerList&gt;"), std::u16string::npos);
  a->Drain();
  EXPECT_TRUE(network.Log().empty());
  // The block is gone once the caller acknowledged.
  HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, (UniqueId(1) + u"(MEM)").c_str());
  EXPECT_EQ(block, nullptr);
  if (block) CloseHandle(block);
}

TEST_F(AgentRemoteCommandTest, CommandToAnotherComputerRunsThereAndItsReplyComesBack) {
  TestAgent* a = network.Add(u"ALPHA");
  TestAgent* b = network.Add(u"BRAVO");
  const struct {
    const char* type;
    const char* body;
    const char* hresult;
    const char* result;
  } cases[] = {
      {"Built-In", "<GetComputerList/>", "0x00000000", "<ComputerList><Computer>BRAVO</Computer></ComputerList>"},
      {"", "<ReadSecSettings/>", "0x00000000", "<SecSettings><Allow>1</Allow></SecSettings>"},
      {"Echo", "<Ping/>", "0x00000000", "echo <Ping/>"},
      {"NoSuchType", "<Ping/>", "0x80070490", ""},
      // What only reads may come from elsewhere; nothing else does.
      {"Built-In", "<NewSettings><Restart>1</Restart><SecSettings><NewPSK>x</NewPSK></SecSettings></NewSettings>",
       "0x80070005", ""},
      {"Built-In", "<Multicast><Computer/></Multicast>", "0x80070005", ""},
      {"Built-In", "<internal><Event>Sleep</Event></internal>", "0x80070005", ""},
      {"Built-In", "<UBXCommand><Header><Host>ALPHA</Host></Header><Refresh/></UBXCommand>", "0x80070005", ""},
      {"Built-In", "<REMOTECALL/>", "0x80070005", ""},
      {"Built-In", "<Unknown/>", "0x80004001", ""},
      // Type-server commands run, unless they would open a window, a menu
      // or a dialog on the executing computer's desktop.
      {"Echo", "<GetFileNameOfObject><FQName>BRAVO:P:a:1</FQName></GetFileNameOfObject>", "0x00000000",
       "echo <GetFileNameOfObject><FQName>BRAVO:P:a:1</FQName></GetFileNameOfObject>"},
      {"Echo", "<ShowContextMenu><FQName>BRAVO:P:a:1</FQName><HWND>0x1a2b</HWND></ShowContextMenu>", "0x80070005", ""},
      {"Echo", "<showobjectdetails><FQName>BRAVO:P:a:1</FQName></showobjectdetails>", "0x80070005", ""},
      {"Echo", "<ObjectDoubleClick/>", "0x80070005", ""},
      {"Echo", "<OpenSomething><hwnd>12</hwnd></OpenSomething>", "0x80070005", ""},
  };
  int count = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::u16string id = UniqueId(++count);
    WaitingCaller caller(id);
    ASSERT_TRUE(caller.ok());
    ASSERT_EQ(a->Send(Command(u"BRAVO", Wide(c.type), id, u"ALPHA", Wide(c.body))), S_OK);
    const std::optional<std::u16string> reply = caller.Reply(10000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(ReplyPart(*reply, u"Header/hresult"), c.hresult);
    EXPECT_EQ(ReplyPart(*reply, u"Header/UniqueID"), Narrow(id));
    EXPECT_EQ(ReplyPart(*reply, u"Result"), c.result);
    network.DrainAll();
  }
  EXPECT_EQ(network.Log().size(), 2 * std::size(cases));
  // The refused requests changed nothing on the executing computer.
  for (const std::string& call : b->host.Calls()) {
    EXPECT_TRUE(call == "computers" || call == "security") << call;
  }
  EXPECT_EQ(b->typed, (std::vector<std::string>{"Echo <Ping/>", "NoSuchType <Ping/>",
                                                "Echo <GetFileNameOfObject><FQName>BRAVO:P:a:1</FQName></GetFileNameOfObject>"}));
}

TEST_F(AgentRemoteCommandTest, AUserInterfaceCommandOfALocalCallerReachesItsTypeServer) {
  TestAgent* a = network.Add(u"ALPHA");
  const std::u16string body = u"<ShowContextMenu><FQName>ALPHA:P:a:1</FQName><HWND>0x1a2b</HWND></ShowContextMenu>";
  for (const CommandOrigin origin : {CommandOrigin::kLocalUser, CommandOrigin::kLocalAdmin}) {
    a->typed.clear();
    const std::u16string id = UniqueId(origin == CommandOrigin::kLocalUser ? 40 : 41);
    WaitingCaller caller(id);
    ASSERT_TRUE(caller.ok());
    ASSERT_EQ(a->Send(Command(u"ALPHA", u"Echo", id, u"ALPHA", body), origin), S_OK);
    const std::optional<std::u16string> reply = caller.Reply(10000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(ReplyPart(*reply, u"Header/hresult"), "0x00000000");
    a->Drain();
    EXPECT_EQ(a->typed, std::vector<std::string>{"Echo " + Narrow(body)});
  }
  // The same command handed in as a telegram counts as another computer's.
  a->typed.clear();
  EXPECT_EQ(a->commands.OnCommandTelegram(Command(u"ALPHA", u"Echo", UniqueId(42), u"BRAVO", body, "0").c_str()), S_OK);
  a->Drain();
  EXPECT_TRUE(a->typed.empty());
}

TEST_F(AgentRemoteCommandTest, TimeOutZeroRunsWithoutReply) {
  TestAgent* a = network.Add(u"ALPHA");
  TestAgent* b = network.Add(u"BRAVO");
  WaitingCaller caller(UniqueId(2));
  ASSERT_EQ(a->Send(Command(u"BRAVO", u"", UniqueId(2), u"ALPHA", u"<GetComputerList/>", "0")), S_OK);
  network.DrainAll();
  EXPECT_EQ(b->host.Calls(), std::vector<std::string>{"computers"});
  EXPECT_EQ(network.Log(), std::vector<std::string>{"ALPHA>BRAVO command"});
  EXPECT_FALSE(caller.Reply(0).has_value());
}

TEST_F(AgentRemoteCommandTest, EveryOtherComputerRunsAGroupCommandAndNoCallerIsSignalled) {
  TestAgent* a = network.Add(u"ALPHA");
  TestAgent* b = network.Add(u"BRAVO");
  TestAgent* c = network.Add(u"CHARLIE");
  WaitingCaller caller(UniqueId(3));
  ASSERT_EQ(a->Send(Command(u"*", u"", UniqueId(3), u"ALPHA", u"<GetComputerList/>")), S_OK);
  network.DrainAll();
  EXPECT_TRUE(a->host.Calls().empty());
  EXPECT_EQ(b->host.Calls(), std::vector<std::string>{"computers"});
  EXPECT_EQ(c->host.Calls(), std::vector<std::string>{"computers"});
  // Both replies arrive and are dropped: nobody awaits a group command.
  const std::vector<std::string> log = network.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "BRAVO>ALPHA reply"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "CHARLIE>ALPHA reply"), 1);
  EXPECT_FALSE(caller.Reply(0).has_value());
}

TEST_F(AgentRemoteCommandTest, AReplyWhoseCallerIsGoneEndsTheHandOver) {
  TestAgent* a = network.Add(u"ALPHA");
  network.Add(u"BRAVO");
  const std::u16string id = UniqueId(4);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(a->Send(Command(u"BRAVO", u"", id, u"ALPHA", u"<GetComputerList/>")), S_OK);
  network.DrainAll();
  // No caller event: nothing waits for an acknowledgement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, (id + u"(MEM)").c_str());
  EXPECT_EQ(block, nullptr);
  if (block) CloseHandle(block);
  // The reply was taken once; the same reply again is refused.
  const std::u16string reply = u"<UBXCommandReply><Header><UniqueID>" + id + u"</UniqueID></Header><Result/></UBXCommandReply>";
  EXPECT_EQ(a->commands.OnReplyTelegram(reply.c_str()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

TEST_F(AgentRemoteCommandTest, ACallerThatNeverAcknowledgesHoldsTheHandOverTenSeconds) {
  TestAgent* a = network.Add(u"ALPHA");
  const std::u16string id = UniqueId(5);
  CBrevantSecAttributes attributes;
  HANDLE event = CreateEventW(attributes, FALSE, FALSE, id.c_str());
  ASSERT_NE(event, nullptr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(a->Send(Command(u"ALPHA", u"", id, u"ALPHA", u"<GetComputerList/>")), S_OK);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  a->Drain();
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_GE(held, 9s);
  EXPECT_LT(held, 20s);
  CloseHandle(event);
}

TEST_F(AgentRemoteCommandTest, RepliesThatNoCommandAwaitsAreRefused) {
  TestAgent* a = network.Add(u"ALPHA");
  // Kernel objects of the server that a forged reply might name.
  CBrevantSecAttributes attributes;
  HANDLE isolation = CreateEventW(attributes, TRUE, FALSE, u"Global\\IsolateServerOnFault");
  ASSERT_NE(isolation, nullptr);
  WaitingCaller stranger(UniqueId(6));  // waits, but routed no command
  const std::u16string awaited = UniqueId(7);
  ASSERT_EQ(a->Send(Command(u"BRAVO", u"", awaited, u"ALPHA", u"<GetComputerList/>")), S_OK);

  const auto reply = [](const std::u16string& id) {
    return u"<UBXCommandReply><Header><UniqueID>" + id + u"</UniqueID><hresult>0x00000000</hresult></Header>"
           u"<Result>forged</Result></UBXCommandReply>";
  };
  EXPECT_EQ(a->commands.OnReplyTelegram(reply(u"Global\\IsolateServerOnFault").c_str()),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(a->commands.OnReplyTelegram(reply(UniqueId(6)).c_str()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(a->commands.OnReplyTelegram(u"<UBXCommandReply><Header/></UBXCommandReply>"),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(a->commands.OnReplyTelegram(u"<UBXCommandReply>"), E_INVALIDARG);
  EXPECT_EQ(a->commands.OnReplyTelegram(u"<Other/>"), E_INVALIDARG);
  // A text longer than any reply is not even parsed.
  std::u16string huge = reply(awaited);
  huge.insert(huge.find(u"forged"), CRemoteCommands::kMaxTextChars, u'x');
  EXPECT_EQ(a->commands.OnReplyTelegram(huge.c_str()), E_INVALIDARG);
  // The awaited one is still accepted, once, while it is awaited.
  WaitingCaller caller(awaited);
  EXPECT_EQ(a->commands.OnReplyTelegram(reply(awaited).c_str()), S_OK);
  EXPECT_EQ(ReplyPart(caller.Reply(10000).value_or(u""), u"Result"), "forged");
  a->Drain();
  EXPECT_EQ(a->commands.OnReplyTelegram(reply(awaited).c_str()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));

  EXPECT_EQ(WaitForSingleObject(isolation, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(stranger.Reply(0).has_value());
  CloseHandle(isolation);
}

TEST_F(AgentRemoteCommandTest, ACommandFromElsewhereClaimingThisComputerAsSenderIsNotHandedOver) {
  TestAgent* a = network.Add(u"ALPHA");
  const std::u16string id = UniqueId(10);
  WaitingCaller caller(id);
  ASSERT_EQ(a->Send(Command(u"BRAVO", u"", id, u"ALPHA", u"<GetComputerList/>")), S_OK);
  // Another computer sends a command that names ALPHA as its sender and
  // the awaited UniqueID: it runs, but its reply reaches nobody.
  EXPECT_EQ(a->commands.OnCommandTelegram(Command(u"ALPHA", u"", id, u"alpha", u"<ReadSecSettings/>").c_str()), S_OK);
  a->Drain();
  EXPECT_EQ(a->host.Calls(), std::vector<std::string>{"security"});
  EXPECT_FALSE(caller.Reply(0).has_value());
  // The real reply still finds its caller.
  const std::u16string reply = u"<UBXCommandReply><Header><UniqueID>" + id + u"</UniqueID></Header><Result>real</Result></UBXCommandReply>";
  EXPECT_EQ(a->commands.OnReplyTelegram(reply.c_str()), S_OK);
  EXPECT_EQ(ReplyPart(caller.Reply(10000).value_or(u""), u"Result"), "real");
  a->Drain();
}

TEST_F(AgentRemoteCommandTest, AnAwaitedReplyExpires) {
  TestAgent* a = network.Add(u"ALPHA");
  const std::u16string id = UniqueId(8);
  ASSERT_EQ(a->Send(Command(u"BRAVO", u"", id, u"ALPHA", u"<GetComputerList/>")), S_OK);
  a->tick += CRemoteCommands::kAwaitedMs;
  const std::u16string reply = u"<UBXCommandReply><Header><UniqueID>" + id + u"</UniqueID></Header></UBXCommandReply>";
  EXPECT_EQ(a->commands.OnReplyTelegram(reply.c_str()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

TEST_F(AgentRemoteCommandTest, RemoteCallsNeverRunAndPackageRequestsGoToTheProjectManager) {
  TestAgent* a = network.Add(u"ALPHA");
  a->commands.threadProc_UBXCommand(u"<remotecall><UBXCommand/></remotecall>", CommandOrigin::kRemote);
  a->commands.threadProc_UBXCommand(u"<REMOTECALL>" + Command(u"ALPHA", u"", UniqueId(9), u"ALPHA", u"<Refresh/>"),
                                    CommandOrigin::kLocalAdmin);
  a->commands.threadProc_UBXCommand(u"<RemoteValidatePackage><Id>1</Id></RemoteValidatePackage>", CommandOrigin::kRemote);
  a->commands.threadProc_UBXCommand(u"<UBXCommand", CommandOrigin::kRemote);
  a->commands.threadProc_UBXCommand(u"<Refresh/>", CommandOrigin::kLocalAdmin);
  a->Drain();
  EXPECT_TRUE(a->host.Calls().empty());
  EXPECT_EQ(a->packages, std::vector<std::string>{"<RemoteValidatePackage><Id>1</Id></RemoteValidatePackage>"});
}

TEST_F(AgentRemoteCommandTest, BadRoutingHeadersAreRefused) {
  TestAgent* a = network.Add(u"ALPHA");
  EXPECT_EQ(a->Send(u"<UBXCommand><Refresh/></UBXCommand>"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(a->Send(u"<UBXCommand><Header><Host></Host></Header><Refresh/></UBXCommand>"), E_INVALIDARG);
  EXPECT_EQ(a->Send(u"<UBXCommand><Header><Host>" + std::u16string(300, u'H') + u"</Host></Header></UBXCommand>"),
            E_INVALIDARG);
  a->Drain();
  EXPECT_TRUE(network.Log().empty());
  EXPECT_TRUE(a->host.Calls().empty());
}

// A program that waits for its command's reply in a process of its own.
ZYL_CHILD(command_caller) {
  WaitingCaller caller(Wide(args.at(0)));
  if (!caller.ok()) return 2;
  zyl::test::ChildSay("waiting");
  const std::optional<std::u16string> reply = caller.Reply(20000);
  if (!reply) return 3;
  zyl::test::ChildSay(ReplyPart(*reply, u"Header/hresult") + " " + ReplyPart(*reply, u"Result"));
  return 0;
}

TEST_F(AgentRemoteCommandTest, TheReplyReachesACallerInAnotherProcess) {
  TestAgent* a = network.Add(u"ALPHA");
  network.Add(u"BRAVO");
  const std::u16string id = Wide("Global\\Command(777777:1:42)");
  auto child = zyl::test::ChildProcess::Start("command_caller", {Narrow(id)});
  ASSERT_TRUE(child.WaitForLine("waiting", 10s));
  ASSERT_EQ(a->Send(Command(u"BRAVO", u"", id, u"ALPHA", u"<GetComputerList/>")), S_OK);
  EXPECT_EQ(child.ReadLine(15s).value_or("no reply"),
            "0x00000000 <ComputerList><Computer>BRAVO</Computer></ComputerList>");
  EXPECT_EQ(child.Wait(10s), 0);
  network.DrainAll();
}

}  // namespace
}  // namespace zyl::agent
