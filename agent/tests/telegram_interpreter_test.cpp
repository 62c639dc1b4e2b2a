// The telegram interpreter on one host: what computer, object and command
// telegrams do to the maps, which events fire, the answers to joins and
// the confirmation of disconnections by work items, joins whose address is
// not their sender's, and the same through the receiving side with encoded
// datagrams.
#include "agent/telegram_interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/computer_map.h"
#include "agent/object_map.h"
#include "agent/proxy_table.h"
#include "agent/secret_mask.h"
#include "agent/telegram_reception.h"
#include "agent/telegram_sender.h"
#include "agent/tests/agent_test_util.h"
#include "agent/tests/map_test_host.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::agent {
namespace {

using test::ComputerXml;
using test::Narrow;
using test::RecordingMapHost;
using test::TextAt;
using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

// A text that is no address fails the test here, but the test goes on.
DWORD Address(const char16_t* text) {
  DWORD address = 0;
  EXPECT_TRUE(TextToAddress(text, &address));
  return address;
}

// Everything the interpreter reaches outside the maps, recorded.
class Surroundings : public IInterpreterHost, public IDiscoveryEventSink, public ICommandPath {
 public:
  // Borrowed, not owned: the fixture declares its map host before this object, so the pointer
  // stays valid for as long as it is used.
  explicit Surroundings(RecordingMapHost* map_host) : mapHost(map_host) {}

  HRESULT LocalDescription(const WCHAR* event, BSTR* xml) override {
    return mapHost->LocalDescription(event, xml);
  }
  HRESULT SendToHost(const WCHAR* address, const WCHAR* text) override {
    Note(&sent, Narrow(address) + " " + Narrow(ChildOrRoot(text)));
    return S_OK;
  }
  bool PostObjectEvent(LONG event, const std::u16string& xml) override {
    // Event number and object name, for example "1 PCA:T:One:". The tests expect 1 for a new
    // object, 2 for a changed one and 3 for a removed one.
    Note(&posted, std::to_string(event) + " " + Narrow(Fq(xml)));
    return true;
  }
  void NoteReplyJoin(const WCHAR* sender) override { Note(&replies, Narrow(sender)); }
  bool PingAnswers(DWORD) override {
    ++pings;
    // The exchange uses the flag up in one step, so just the first ping after it was set succeeds,
    // and the next one gets pingAnswers.
    if (handedOver.exchange(false)) return true;  // only handed to the monitor for pinging
    return pingAnswers;
  }
  WORD SecurityLevel() override { return level; }
  void FireDiscoveryEvent(LONG event, const WCHAR* xml) override {
    // Event number and computer name: 4 for a join, 5 for a leave, 6 for a disconnection and 7 for
    // a reconnection.
    Note(&fired, std::to_string(event) + " " + Narrow(TextAt(xml, u"Computer")));
  }
  HRESULT QueueCommand(const WCHAR* text) override {
    // Commands and replies share one list; the leading word shows which of the two paths was
    // taken.
    Note(&commands, "command " + Narrow(text));
    return S_OK;
  }
  HRESULT HandOverReply(const WCHAR* text) override {
    Note(&commands, "reply " + Narrow(text));
    return S_OK;
  }

  // Empties the list as it returns it, so each check sees only what happened since the previous
  // Take. A test that wants to ignore its own preparations calls it and drops the result.
  std::vector<std::string> Take(std::vector<std::string>* list) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> taken;
    taken.swap(*list);
    return taken;
  }
  // Leaves the entries in the list; read them with Take afterwards. The lock is taken anew for
  // each look, so the work items can add their lines between two looks. False means the time ran
  // out.
  bool WaitFor(std::vector<std::string>* list, size_t count) {
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> hold(lock);
          return list->size() >= count;
        },
        kDefaultWait);
  }

  RecordingMapHost* mapHost;
  // Guards the five lists below, which the interpreting thread and the work items both write.
  std::mutex lock;
  std::vector<std::string> sent, posted, replies, fired, commands;
  std::atomic<int> pings{0};
  bool pingAnswers = false;
  std::atomic<bool> handedOver{false};
  WORD level = 1;

 private:
  void Note(std::vector<std::string>* list, std::string line) {
    std::lock_guard<std::mutex> hold(lock);
    list->push_back(std::move(line));
  }
  // What a sent text is: the Event of a description, else its root name.
  static std::u16string ChildOrRoot(const WCHAR* text) {
    const std::u16string event = TextAt(text, u"Event");
    if (!event.empty()) return event;
    // Object lists have no Event at their root, so these are told apart by the name of the root
    // element, such as UBXObjectList.
    xml::xmlNode root;
    BSTR name = nullptr;
    if (xml::xmlLoad(text, &root) == S_OK) xml::xmlGetNodeName(root, &name);
    return TakeBstr(name);
  }
  static std::u16string Fq(const std::u16string& xml) { return TextAt(xml.c_str(), u"Header/FQName"); }
};

std::u16string Join(const std::u16string& name, const std::u16string& ip,
                    const std::u16string& event = u"JoinMulticast",
                    const std::u16string& extra = u"") {
  std::u16string text = ComputerXml(name, ip, extra);
  const size_t at = text.find(u"<Event>Startup</Event>");
  // 22 is the length of <Event>Startup</Event>. Should ComputerXml stop writing that element, find
  // would return npos and replace would throw instead of passing on an unchanged text.
  return text.replace(at, 22, u"<Event>" + event + u"</Event>");
}

std::u16string ObjectTelegram(const std::u16string& fq_name, const std::u16string& event,
                              const std::u16string& state = u"Running") {
  // An empty event is a case of its own: the interpreter treats it like "create", and the objects
  // inside a list are sent that way.
  return u"<UBXObject><Header><FQName>" + fq_name + u"</FQName><Event>" + event +
         u"</Event></Header><Data><State>" + state + u"</State></Data></UBXObject>";
}

class AgentInterpreterTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The order follows the pointers: the object map uses the computer map, and the interpreter
    // uses both.
    computers_ = std::make_unique<CComputerMap>(&mapHost_, mapHost_.localName);
    ASSERT_EQ(computers_->reset(), S_OK);
    objects_ = std::make_unique<CObjectMap>(computers_.get(), mapHost_.localName);
    // One recorder stands in for the host, the event sink and the command path, hence the same
    // pointer three times.
    interpreter_ = std::make_unique<CTelegramInterpreter>(computers_.get(), objects_.get(), &around_,
                                                          &around_, &around_, mapHost_.localName);
    // Keeps the random wait before an answer as short as possible, so the tests need not sit
    // through it.
    interpreter_->SetReplyDelayRange(1);
  }
  void TearDown() override {
    // Work items still use the maps and the recorder, so they have to end before anything is torn
    // down. The objects then go in the reverse order of SetUp.
    EXPECT_TRUE(interpreter_->StopWorkItems(kDefaultWait.count()));
    interpreter_.reset();
    objects_.reset();
    computers_->shutdown(false);
    computers_.reset();
    InstanceTest::TearDown();
  }
  // An origin of 0 stands for an unknown sender, and the announced address is then not compared
  // with anything. Tests of the address rule pass a real origin.
  HRESULT Interpret(const std::u16string& text, WORD version = 2, DWORD origin = 0) {
    return interpreter_->interpret(text.c_str(), version, origin);
  }
  // Object telegrams, each with its result and the events it posts.
  struct ObjectCase {
    const char* name;
    std::u16string text;
    HRESULT result;
    std::vector<std::string> posted;
  };
  // The cases run in order on the same maps, so each one starts from what the one before left
  // behind. Moving a case changes the meaning of those that follow.
  void CheckObjectCases(const std::vector<ObjectCase>& cases) {
    for (const ObjectCase& c : cases) {
      EXPECT_EQ(Interpret(c.text), c.result) << c.name;
      EXPECT_EQ(around_.Take(&around_.posted), c.posted) << c.name;
    }
  }
  bool Known(const WCHAR* name) { return computers_->isKnownComputer(name); }
  std::u16string Display(const WCHAR* fq_name) {
    // Held until the text has been read, because find gives a pointer to an object that belongs to
    // the map.
    AgentLockGuard guard(AgentLock());
    CUBXObject* object = nullptr;
    // A marker of its own, so an object that is missing cannot be mistaken for one without a
    // Display element.
    if (objects_->find(fq_name, &object) != S_OK) return u"(none)";
    BSTR text = nullptr;
    xml::xmlGetTextFromString(object->xml.c_str(), u"Header/Display", &text);
    return TakeBstr(text);
  }

  // Declared first and so destroyed last: the recorder and the computer map both keep a pointer to
  // it.
  RecordingMapHost mapHost_;
  Surroundings around_{&mapHost_};
  std::unique_ptr<CComputerMap> computers_;
  std::unique_ptr<CObjectMap> objects_;
  std::unique_ptr<CTelegramInterpreter> interpreter_;
};

TEST_F(AgentInterpreterTest, AJoinAddsTheSenderFiresStartupAndIsAnsweredWithTheLocalObjects) {
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCB:T:Mine:", u"create")), S_OK);  // a local object
  // Drops the event of the object just created; only what the join causes is of interest.
  around_.Take(&around_.posted);
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCA:T:Old:", u"create")), S_OK);

  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1")), S_OK);
  EXPECT_TRUE(Known(u"PCA"));
  EXPECT_EQ(mapHost_.resolver[u"PCA"], Address(u"10.0.0.1"));
  EXPECT_EQ(Display(u"PCA:T:Old:"), u"(none)");  // a joining computer announces its objects anew
  EXPECT_EQ(around_.Take(&around_.fired), std::vector<std::string>{"4 PCA"});
  // The answer comes from a work item, so the test waits for both lines. The object list follows
  // the ReplyJoin because PCB, the local computer, has an object to announce.
  ASSERT_TRUE(around_.WaitFor(&around_.sent, 2));
  EXPECT_EQ(around_.Take(&around_.sent),
            (std::vector<std::string>{"10.0.0.1 ReplyJoin", "10.0.0.1 UBXObjectList"}));
  // Having sent its last text does not mean that the work item is finished, so the count of
  // pending items is awaited as well.
  ASSERT_TRUE(WaitUntil([&] { return interpreter_->ReplyJoinItems().pending == 0; }, kDefaultWait));
  // Both texts came from one work item.
  EXPECT_EQ(interpreter_->ReplyJoinItems().started, 1);
}

TEST_F(AgentInterpreterTest, ComputerTelegramsByEvent) {
  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1")), S_OK);
  ASSERT_EQ(Interpret(Join(u"PCC", u"10.0.0.3"), 2), S_OK);
  // One ReplyJoin each for PCA and PCC, and no object list, as there are no local objects. The
  // lines are left in the list, so the count at the end covers the whole test.
  ASSERT_TRUE(around_.WaitFor(&around_.sent, 2));
  around_.Take(&around_.fired);
  // Each row works on the state the previous rows left. PCA joined with version 2, so at level 1 a
  // version 1 leave in its name has no effect although the call returns S_OK; at level 0 the same
  // text removes it. The local name is matched without regard to case, both as sender and in the
  // JoinedComputers list.
  const struct {
    const char* name;
    std::u16string text;
    WORD version;
    WORD level;
    HRESULT result;
    std::vector<std::string> fired;
    bool pcaKnown;
  } cases[] = {
      {"own join looped back", Join(u"pcb", u"10.0.0.2"), 2, 1, S_FALSE, {}, true},
      {"missing-computer join that lists us", Join(u"PCD", u"10.0.0.4", u"JoinMulticastEx",
       u"<JoinedComputers>PCA;pcb PCC</JoinedComputers>"), 2, 1, S_OK, {}, true},
      {"reply of a known computer", Join(u"PCA", u"10.0.0.1", u"ReplyJoin"), 2, 1, S_OK, {}, true},
      {"reply of a new computer", Join(u"PCE", u"10.0.0.5", u"ReplyJoin"), 2, 1, S_OK, {"4 PCE"}, true},
      {"insecure leave of a V2 sender", Join(u"PCA", u"10.0.0.1", u"LeaveMulticastV1"), 1, 1, S_OK, {}, true},
      {"insecure leave at level 0", Join(u"PCA", u"10.0.0.1", u"LeaveMulticastV1"), 1, 0, S_OK, {"5 PCA"}, false},
      {"leave", Join(u"PCC", u"10.0.0.3", u"LeaveMulticast"), 2, 1, S_OK, {"5 PCC"}, false},
      {"unknown event", Join(u"PCC", u"10.0.0.3", u"Wander"), 2, 1, E_NOTIMPL, {}, false},
  };
  for (const auto& c : cases) {
    // Set before the telegram is interpreted, since the level decides whether a version 1 leave
    // counts.
    around_.level = c.level;
    EXPECT_EQ(Interpret(c.text, c.version), c.result) << c.name;
    EXPECT_EQ(around_.Take(&around_.fired), c.fired) << c.name;
    EXPECT_EQ(Known(u"PCA"), c.pcaKnown) << c.name;
  }
  // A computer that already lists us is not entered by its JoinMulticastEx.
  EXPECT_FALSE(Known(u"PCD"));
  EXPECT_FALSE(Known(u"PCC"));
  // Both replies are noted, whether or not the computer was known before.
  EXPECT_EQ(around_.Take(&around_.replies), (std::vector<std::string>{"PCA", "PCE"}));
  // Only the two joins were answered.
  ASSERT_TRUE(interpreter_->StopWorkItems(kDefaultWait.count()));
  // Counted after the work items were stopped, so an answer that was merely late could not be
  // missed.
  EXPECT_EQ(around_.Take(&around_.sent).size(), 2u);
}

TEST_F(AgentInterpreterTest, AMissingComputerJoinThatDoesNotListUsIsAnswered) {
  // The list lacks the local computer PCB, so this counts as a real join: the sender is entered,
  // event 4 fires and an answer goes out.
  ASSERT_EQ(Interpret(Join(u"PCD", u"10.0.0.4", u"JoinMulticastEx",
                           u"<JoinedComputers>PCA;PCC</JoinedComputers>")),
            S_OK);
  EXPECT_TRUE(Known(u"PCD"));
  EXPECT_EQ(around_.Take(&around_.fired), std::vector<std::string>{"4 PCD"});
  ASSERT_TRUE(around_.WaitFor(&around_.sent, 1));
  EXPECT_EQ(around_.Take(&around_.sent), std::vector<std::string>{"10.0.0.4 ReplyJoin"});
}

TEST_F(AgentInterpreterTest, AComputerMayOnlyAnnounceItsOwnAddress) {
  const DWORD sender = Address(u"10.0.0.66");
  for (const WCHAR* event : {u"JoinMulticast", u"JoinMulticastEx", u"ReplyJoin"}) {
    EXPECT_EQ(Interpret(Join(u"PCA", u"10.0.0.1", event), 2, sender),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))
        << Narrow(event);
  }
  // One for each of the three events; a refusal must leave no trace in the map, the resolver or
  // the events.
  EXPECT_EQ(interpreter_->ForeignAddressCount(), 3);
  EXPECT_FALSE(Known(u"PCA"));
  // count is used instead of the index operator, which would create the very entry that must not
  // exist.
  EXPECT_EQ(mapHost_.resolver.count(u"PCA"), 0u);
  EXPECT_TRUE(around_.Take(&around_.fired).empty());

  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1"), 2, Address(u"10.0.0.1")), S_OK);
  EXPECT_EQ(mapHost_.resolver[u"PCA"], Address(u"10.0.0.1"));
  // A leave that is not the sender's own is dropped too.
  EXPECT_EQ(Interpret(Join(u"PCA", u"10.0.0.1", u"LeaveMulticast"), 2, sender),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Known(u"PCA"));
  // A state change names another computer: taken from any sender.
  around_.pingAnswers = false;
  // The sender differs here too, but the answer is S_FALSE rather than access denied: PCA is not
  // disconnected, so there is nothing to change.
  EXPECT_EQ(Interpret(Join(u"PCA", u"10.0.0.1", u"Reconnected"), 2, sender), S_FALSE);
  // The three joins and the leave; the state change was not counted.
  EXPECT_EQ(interpreter_->ForeignAddressCount(), 4);
}

TEST_F(AgentInterpreterTest, ADisconnectionIsConfirmedByAnOwnPing) {
  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1")), S_OK);
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCA:T:One:", u"create")), S_OK);
  around_.Take(&around_.fired);
  // The report names the new state in its State element. The Disconnected and Reconnected events
  // used further down say the same in the event itself.
  const std::u16string disconnected =
      Join(u"PCA", u"10.0.0.1", u"ChangeComputerState", u"<State>Disconnected</State>");

  around_.pingAnswers = true;  // still answers (asked twice): nothing changes
  ASSERT_EQ(Interpret(disconnected), S_OK);
  // Two pings show that the item asked twice, and no pending item shows that it has drawn its
  // conclusion. Only with both can the absence of an event be judged.
  ASSERT_TRUE(WaitUntil([&] { return around_.pings == 2 && interpreter_->VerifyItems().pending == 0; },
                        kDefaultWait));
  EXPECT_TRUE(around_.Take(&around_.fired).empty());
  EXPECT_EQ(Display(u"PCA:T:One:"), u"Normal");

  // A first success that was only the hand-over to the monitor does not
  // refute the report: the echo that follows fails.
  around_.pingAnswers = false;
  // The first ping now succeeds through this flag and the second fails, as pingAnswers is false.
  // One success alone would wrongly keep the computer connected.
  around_.handedOver = true;
  ASSERT_EQ(Interpret(disconnected), S_OK);
  ASSERT_TRUE(around_.WaitFor(&around_.fired, 1));
  EXPECT_EQ(around_.Take(&around_.fired), std::vector<std::string>{"6 PCA"});
  EXPECT_EQ(Display(u"PCA:T:One:"), u"Disconnected");
  // The event fires from inside the work item, so the item may still be running when the event has
  // been seen; the next state change waits for its end.
  ASSERT_TRUE(WaitUntil([&] { return interpreter_->VerifyItems().pending == 0; }, kDefaultWait));

  // Takes effect within the call: unlike a disconnection, a reconnection needs no confirming work
  // item.
  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1", u"Reconnected")), S_OK);
  EXPECT_EQ(around_.Take(&around_.fired), std::vector<std::string>{"7 PCA"});
  EXPECT_EQ(Display(u"PCA:T:One:"), u"Reconnected");
  EXPECT_EQ(Interpret(Join(u"PCA", u"10.0.0.1", u"Reconnected")), S_FALSE);  // no change
  EXPECT_TRUE(around_.Take(&around_.fired).empty());

  // A computer that is not known becomes a missing computer.
  EXPECT_EQ(Interpret(Join(u"PCX", u"10.0.0.9", u"Disconnected")), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The report cannot be applied, but the name is kept: the computer counts as missing until it
  // joins.
  EXPECT_EQ(interpreter_->ComputersNotFound(), 1);
  BSTR missing = nullptr;
  EXPECT_EQ(computers_->GetMissingComputers(&missing), 1u);
  EXPECT_EQ(TakeBstr(missing), u"PCX");
}

TEST_F(AgentInterpreterTest, ObjectTelegramsByEvent) {
  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1")), S_OK);
  CheckObjectCases({
      {"create", ObjectTelegram(u"PCA:T:One:", u""), S_OK, {"1 PCA:T:One:"}},
      {"create of a known object", ObjectTelegram(u"PCA:T:One:", u"create", u"Stopped"), S_OK,
       {"2 PCA:T:One:"}},
      {"update", ObjectTelegram(u"PCA:T:One:", u"update", u"Running"), S_OK, {"2 PCA:T:One:"}},
      {"update of an unknown object", ObjectTelegram(u"PCA:T:Two:", u"update"), E_INVALIDARG, {}},
      {"remove", ObjectTelegram(u"PCA:T:One:", u"remove"), S_OK, {"3 PCA:T:One:"}},
      {"remove of an unknown object", ObjectTelegram(u"PCA:T:One:", u"remove"), E_INVALIDARG, {}},
      {"unknown event", ObjectTelegram(u"PCA:T:One:", u"rename"), E_NOTIMPL, {}},
      {"a list", u"<UBXObjectList>" + ObjectTelegram(u"PCA:T:L1:", u"") +
                     ObjectTelegram(u"PCA:T:L2:", u"") + u"</UBXObjectList>",
       S_OK, {"1 PCA:T:L1:", "1 PCA:T:L2:"}},
  });
  // The update of PCA:T:Two: and the second removal of PCA:T:One:. The unknown event is refused
  // without being counted, although its object is gone by then.
  EXPECT_EQ(interpreter_->ObjectsNotFound(), 2);
  // Only the two objects from the list are left.
  EXPECT_EQ(objects_->count(), 2u);
  // Our own objects coming back (a proxy in the same segment) are ignored.
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCB:T:Mine:", u"")), S_OK);
  around_.Take(&around_.posted);
  // S_FALSE and no event: a telegram from outside cannot remove an object of the local computer.
  EXPECT_EQ(Interpret(ObjectTelegram(u"PCB:T:Mine:", u"remove")), S_FALSE);
  EXPECT_TRUE(around_.Take(&around_.posted).empty());
}

// A join makes the joiner's objects forgotten until its list announces them
// again. Every object that ends meanwhile reaches the sinks as removed: by
// its "remove" while it is forgotten, by the end of the wait for the list,
// or by the computer's leave.
TEST_F(AgentInterpreterTest, AnObjectForgottenAtItsComputersJoinStillEndsForTheSinks) {
  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1")), S_OK);
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCA:T:Gone:", u"create")), S_OK);
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCA:T:Kept:", u"create")), S_OK);
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCA:T:Late:", u"create")), S_OK);
  // Belongs to another computer and serves as the control: neither the joins nor the leave of PCA
  // may touch it.
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCC:T:Other:", u"create")), S_OK);
  around_.Take(&around_.posted);

  // The moment at which the join notes the time is not visible from here, but it lies between
  // these two readings. That gives exact limits for both sides of the waiting time below.
  const DWORD before = GetTickCount();
  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1")), S_OK);
  const DWORD after = GetTickCount();
  EXPECT_EQ(Display(u"PCA:T:Kept:"), u"(none)");  // out of the map until announced again
  EXPECT_EQ(Display(u"PCC:T:Other:"), u"Normal");
  // The join itself reports no removal, since the computer's list may still announce the objects
  // again.
  EXPECT_TRUE(around_.Take(&around_.posted).empty());

  // A removal uses up the forgotten entry, so the second one finds nothing. An object announced
  // again is posted as 1, new, and not as 2, changed, because it had left the map.
  CheckObjectCases({
      {"removal of a forgotten object", ObjectTelegram(u"PCA:T:Gone:", u"remove"), S_OK,
       {"3 PCA:T:Gone:"}},
      {"its removal again", ObjectTelegram(u"PCA:T:Gone:", u"remove"), E_INVALIDARG, {}},
      {"the list announces one again",
       u"<UBXObjectList>" + ObjectTelegram(u"PCA:T:Kept:", u"") + u"</UBXObjectList>", S_OK,
       {"1 PCA:T:Kept:"}},
  });
  EXPECT_EQ(Display(u"PCA:T:Kept:"), u"Normal");

  // The one the list left out ends when the wait for it is over, once.
  const DWORD bound = CTelegramInterpreter::kForgottenObjectMs;
  // Measured from the earlier reading, so at most bound - 1 ms have passed since the join and
  // nothing may be reported yet.
  interpreter_->ReportForgottenObjects(before + bound - 1);
  EXPECT_TRUE(around_.Take(&around_.posted).empty());
  // Measured from the later reading, so at least the full bound has passed. Gone was removed and
  // Kept announced again, which leaves only Late.
  interpreter_->ReportForgottenObjects(after + bound);
  EXPECT_EQ(around_.Take(&around_.posted), std::vector<std::string>{"3 PCA:T:Late:"});
  // Reporting an object also drops its entry, so a later call has nothing to repeat.
  interpreter_->ReportForgottenObjects(after + 2 * bound);
  EXPECT_TRUE(around_.Take(&around_.posted).empty());

  // A leave ends the computer's objects, the forgotten ones too.
  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1")), S_OK);
  // Created after the second join, so New is in the map while Kept is among the forgotten objects.
  // The leave has to end both.
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCA:T:New:", u"create")), S_OK);
  around_.Take(&around_.posted);
  ASSERT_EQ(Interpret(Join(u"PCA", u"10.0.0.1", u"LeaveMulticast")), S_OK);
  std::vector<std::string> ended = around_.Take(&around_.posted);
  // The two come from different places, and their order is not part of what is promised.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"3 PCA:T:Kept:", "3 PCA:T:New:"}));
  // The leave also cleared the forgotten entry of Kept; otherwise its removal would be posted a
  // second time here.
  interpreter_->ReportForgottenObjects(after + 3 * bound);
  EXPECT_TRUE(around_.Take(&around_.posted).empty());
  EXPECT_EQ(Display(u"PCC:T:Other:"), u"Normal");
}

TEST_F(AgentInterpreterTest, AnObjectOfAnUnknownComputerIsStoredAndTheComputerIsMissing) {
  ASSERT_EQ(Interpret(ObjectTelegram(u"PCQ:T:One:", u"create")), S_OK);
  EXPECT_EQ(around_.Take(&around_.posted), std::vector<std::string>{"1 PCQ:T:One:"});
  // The object is stored and posted all the same; its computer is only noted as missing.
  EXPECT_EQ(interpreter_->ComputersNotFound(), 1);
  BSTR missing = nullptr;
  EXPECT_EQ(computers_->GetMissingComputers(&missing), 1u);
  EXPECT_EQ(TakeBstr(missing), u"PCQ");
  // Its join ends the missing state.
  ASSERT_EQ(Interpret(Join(u"PCQ", u"10.0.0.17")), S_OK);
  EXPECT_EQ(computers_->GetMissingComputers(&missing), 0u);
  SysFreeString(missing);
}

TEST_F(AgentInterpreterTest, DispatchByRootElement) {
  // A remote call is refused at the root and below it, in upper or lower case, and does not reach
  // the command path. Commands and replies are handed on as complete, unchanged text. The other
  // root names must match exactly, so ubxcomputer is not taken for UBXComputer.
  const struct {
    const char* name;
    std::u16string text;
    HRESULT result;
    std::vector<std::string> commands;
  } cases[] = {
      {"not XML", u"hello", E_INVALIDARG, {}},
      {"remote call", u"<remotecall><Do/></remotecall>", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), {}},
      {"remote call inside", u"<UBXCommand><REMOTECALL/></UBXCommand>",
       HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), {}},
      {"command", u"<UBXCommand><Cmd/></UBXCommand>", S_OK, {"command <UBXCommand><Cmd/></UBXCommand>"}},
      {"package update", u"<RemoteNotifyPackageUpdate/>", S_OK, {"command <RemoteNotifyPackageUpdate/>"}},
      {"package check", u"<RemoteValidatePackage/>", S_OK, {"command <RemoteValidatePackage/>"}},
      {"reply", u"<UBXCommandReply><R/></UBXCommandReply>", S_OK,
       {"reply <UBXCommandReply><R/></UBXCommandReply>"}},
      {"root names are exact", u"<ubxcomputer/>", E_NOTIMPL, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Interpret(c.text), c.result) << c.name;
    // Also proves for the refused texts that nothing was queued.
    EXPECT_EQ(around_.Take(&around_.commands), c.commands) << c.name;
  }
}

TEST_F(AgentInterpreterTest, StoppingCutsTheWaitOfPendingRepliesShort) {
  // Long enough that the answers are practically all still waiting when the work items are
  // stopped.
  interpreter_->SetReplyDelayRange(600000);
  for (const WCHAR* name : {u"PCA", u"PCC", u"PCD"}) {
    // Compared as a string, because comparing the two pointers would not compare the text.
    const std::u16string ip = name == std::u16string(u"PCA") ? u"10.0.0.1" : u"10.0.0.3";
    ASSERT_EQ(Interpret(Join(name, ip)), S_OK);
  }
  EXPECT_GE(interpreter_->ReplyJoinItems().pending, 2);  // a delay of 0 may have been drawn
  const DWORD start = GetTickCount();
  EXPECT_TRUE(interpreter_->StopWorkItems(kDefaultWait.count()));
  // The items must wake from their wait instead of sitting it out; 5000 ms is generous for that
  // and far below the usual delay drawn from this range.
  EXPECT_LT(GetTickCount() - start, 5000u);
  EXPECT_EQ(interpreter_->ReplyJoinItems().pending, 0);
  // An answer whose wait was cut short is dropped, not sent early. The one that is allowed had
  // drawn a delay short enough to be sent before the stop.
  EXPECT_LE(around_.Take(&around_.sent).size(), 1u);
  // While stopped, joins are answered at once on the interpreting thread.
  ASSERT_EQ(Interpret(Join(u"PCE", u"10.0.0.5")), S_OK);
  // Read without WaitFor, since the answer was already sent when interpret returned.
  EXPECT_EQ(around_.Take(&around_.sent), std::vector<std::string>{"10.0.0.5 ReplyJoin"});
}

TEST(AgentSecretMaskTest, ThePassPhraseNeverShows) {
  // Everything between the tags is replaced, nested elements included, at each occurrence and in
  // any case of the name, while attributes stay. A longer name such as NewPSKX is left alone. A
  // text cut off inside the element is masked to its end, and one cut off inside the tag gets a
  // closed tag and the star, so a truncated log line shows no part of the phrase.
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"<S><NewPSK>secret</NewPSK></S>", u"<S><NewPSK>*</NewPSK></S>"},
      {u"<a><newpsk a='1'>x<b/>y</newpsk><NewPSK>z</NewPSK></a>",
       u"<a><newpsk a='1'>*</newpsk><NewPSK>*</NewPSK></a>"},
      {u"<NewPSK/><NewPSKX>seen</NewPSKX>", u"<NewPSK/><NewPSKX>seen</NewPSKX>"},
      {u"<S><NewPSK>cut off", u"<S><NewPSK>*"},
      {u"<S><NewPSK", u"<S><NewPSK>*"},
      {u"no xml < here", u"no xml < here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << Narrow(c.in);
}

// Encoded datagrams through the receiving side into the interpreter.
class AgentReceivedTelegramTest : public AgentInterpreterTest {
 protected:
  void SetUp() override {
    AgentInterpreterTest::SetUp();
    // Comes before both InitializeSecurity calls, so that the two sides start from the same
    // configuration and can read each other's telegrams.
    test::ConfigureSecureAgent();
    ASSERT_EQ(remoteSecurity_.InitializeSecurity(), S_OK);
    ASSERT_EQ(security_.InitializeSecurity(), S_OK);
    // The same address that Wire gives the remote sender as its proxy.
    proxies_.SetList(u"10.0.0.30");
    reception_ = std::make_unique<CTelegramReception>(&security_, &socket_, nullptr,
                                                      interpreter_.get(), &proxies_);
  }
  // The V2 copy (and the proxy copy when `proxy`) of a multicast of the
  // remote agent.
  std::vector<test::RecordingSocket::Sent> Wire(const std::u16string& text, bool proxy, DWORD mask = kSendV2) {
    // Returns only the datagrams of this call. Without a proxy that is the group copy alone, with
    // one it is the group copy and the copy for the proxy.
    remoteSocket_.sent.clear();
    remoteSender_.SetProxyList(proxy ? u"10.0.0.30" : u"");
    EXPECT_EQ(remoteSender_.sendMulticast(text.c_str(), mask), S_OK);
    return remoteSocket_.sent;
  }
  // Takes the datagram by value: the receiving side gets a writable buffer, and the callers may
  // still need their bytes.
  void Deliver(test::RecordingSocket::Sent sent, DWORD source) {
    reception_->onReceiveSocketTelegram(sent.bytes.data(), static_cast<DWORD>(sent.bytes.size()),
                                        source, 8911);
  }

  CAgentSecurity remoteSecurity_, security_;
  test::RecordingSocket remoteSocket_{Address(u"10.0.0.1")};
  CTelegramSender remoteSender_{&remoteSocket_, &remoteSecurity_};
  test::RecordingSocket socket_{Address(u"10.0.0.2")};
  CProxyTable proxies_;
  std::unique_ptr<CTelegramReception> reception_;
};

TEST_F(AgentReceivedTelegramTest, TheAddressOfAV2JoinIsCheckedAgainstTheSenderInItsCounter) {
  // The remote agent (10.0.0.1) announcing another address: dropped,
  // wherever the datagram comes from.
  Deliver(Wire(Join(u"PCA", u"10.0.0.5"), false).at(0), Address(u"10.0.0.1"));
  EXPECT_FALSE(Known(u"PCA"));
  EXPECT_EQ(mapHost_.resolver.count(u"PCA"), 0u);
  EXPECT_EQ(interpreter_->ForeignAddressCount(), 1);
  // Its own address through a proxy: the proxy copy, and the group copy a
  // proxy multicasts again (source: the proxy), are both its own telegram.
  auto wire = Wire(Join(u"PCA", u"10.0.0.1"), true);
  ASSERT_EQ(wire.size(), 2u);
  // The order of the two copies is not relied on; they are told apart by the way they were sent.
  // The second one is a copy of its own, because it is changed below.
  const auto& direct = wire[0].how == "group" ? wire[0] : wire[1];
  auto relayed = wire[0].how == "group" ? wire[1] : wire[0];
  ASSERT_NE(relayed.how, "group");
  // Does what a proxy does before it multicasts a telegram again. The cast lies in the readable
  // part of the header, so this works on an enciphered V2 telegram without the key.
  MarkMulticast(relayed.bytes.data(), relayed.bytes.size());
  Deliver(relayed, Address(u"10.0.0.30"));
  EXPECT_TRUE(Known(u"PCA"));
  EXPECT_EQ(mapHost_.resolver[u"PCA"], Address(u"10.0.0.1"));
  EXPECT_EQ(around_.Take(&around_.fired), std::vector<std::string>{"4 PCA"});
  Deliver(direct, Address(u"10.0.0.1"));  // the same telegram again
  // Both copies carry the same counter, so the second to arrive is dropped before the interpreter
  // sees it, and no second event 4 fires.
  EXPECT_EQ(reception_->Counters().redundant, 1);
  EXPECT_TRUE(around_.Take(&around_.fired).empty());
  EXPECT_EQ(interpreter_->ForeignAddressCount(), 1);
}

TEST_F(AgentReceivedTelegramTest, AV1JoinIsCheckedAgainstTheComputerThatSentIt) {
  // V1 carries no counter: the datagram's source must be the computer it
  // names, for the group copy, the proxy copy and a copy a proxy multicast
  // again alike.
  auto wire = Wire(Join(u"PCA", u"10.0.0.1"), true, kSendV1);
  ASSERT_EQ(wire.size(), 2u);
  const auto& group = wire[0].how == "group" ? wire[0] : wire[1];
  const auto& proxyCopy = wire[0].how == "group" ? wire[1] : wire[0];
  ASSERT_NE(proxyCopy.how, "group");
  // Each delivery gets its own copy, so the marking for the relayed one does not leak into the
  // others.
  auto forged = proxyCopy;
  Deliver(forged, Address(u"10.0.0.66"));
  auto relayed = proxyCopy;
  MarkMulticast(relayed.bytes.data(), relayed.bytes.size());
  // Even the configured proxy is refused as a source here: without a counter, nothing in the
  // telegram shows that it began at 10.0.0.1.
  Deliver(relayed, Address(u"10.0.0.30"));
  auto other = group;
  Deliver(other, Address(u"10.0.0.66"));
  EXPECT_FALSE(Known(u"PCA"));
  EXPECT_EQ(mapHost_.resolver.count(u"PCA"), 0u);
  // One for each of the three deliveries, none of which came from 10.0.0.1.
  EXPECT_EQ(interpreter_->ForeignAddressCount(), 3);
  auto own = proxyCopy;
  // The same bytes as in the first delivery; only the source address makes the difference.
  Deliver(own, Address(u"10.0.0.1"));
  EXPECT_TRUE(Known(u"PCA"));
  EXPECT_EQ(mapHost_.resolver[u"PCA"], Address(u"10.0.0.1"));
  EXPECT_EQ(interpreter_->ForeignAddressCount(), 3);
}

}  // namespace
}  // namespace zyl::agent
