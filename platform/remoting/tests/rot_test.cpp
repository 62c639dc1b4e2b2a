// The running-object table of the instance: objects registered under item
// monikers by one process are found and called by another, and entries of
// revoked registrations, killed owners and malformed files are not usable.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/comkit/object.h"
#include "platform/instance/instance.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/running_object_table.h"
#include "remote_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

// Answers each tick with ten times its index, so a caller can tell from the answer that its
// argument arrived: 3 gives 30. The count is atomic because the owner joins the multithreaded
// apartment, where a call can run on another thread than the one that reads it.
class Counter : public zyl::com::ObjectRoot, public IRemoteSink {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRemoteSink>>;
  STDMETHODIMP OnTick(LONG index, BSTR, LONG* answer) override {
    ++ticks;
    *answer = index * 10;
    return S_OK;
  }
  std::atomic<int> ticks{0};
};

// Widens byte by byte without decoding, so it is right for plain ASCII names such as the ones used
// here.
std::u16string ToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The delimiter becomes part of the display name: item "Plant.One" is shown and parsed as
// "!Plant.One".
HRESULT ItemMoniker(const std::u16string& item, IMoniker** mk) {
  return CreateItemMoniker(u"!", item.c_str(), mk);
}

// Looks at the entry files directly, behind the table's back, so tests can check what is left on
// disk. A directory that cannot be opened counts as having no entries.
std::vector<std::string> RotEntries() {
  std::vector<std::string> out;
  std::string dir = zyl::platform::RuntimeDir() + "/com";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind("rot-", 0) == 0) out.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return out;
}

// Registers a counter under "!<args[0]>", reports the HRESULT and the
// ticks, revokes on "revoke", ends on "end".
ZYL_CHILD(rot_owner) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Counter>(nullptr, &sink);
  IMoniker* mk = nullptr;
  IRunningObjectTable* rot = nullptr;
  if (FAILED(ItemMoniker(ToU16(args.at(0)), &mk)) || FAILED(GetRunningObjectTable(0, &rot)))
    return 1;
  // The name must be free before this process claims it. The separate exit codes 1, 2 and 3 tell
  // which step of the setup failed.
  if (rot->IsRunning(mk) != S_FALSE) return 2;
  DWORD cookie = 0;
  HRESULT hr =
      rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE | ROTFLAGS_ALLOWANYCLIENT, sink, mk, &cookie);
  if (FAILED(hr) || cookie == 0) return 3;
  // S_OK prints as "registered 0", the line StartOwner waits for. Another success code, such as
  // the one for a moniker already registered, prints a different number.
  zyl::test::ChildSay("registered " + std::to_string(hr));
  for (;;) {
    // Getting no line within 30 seconds ends the loop as "end" does, so the owner does not wait
    // forever for a command.
    auto line = zyl::test::ChildHear(30s);
    if (!line || *line == "end") break;
    if (*line == "revoke") {
      zyl::test::ChildSay(rot->Revoke(cookie) == S_OK ? "revoked" : "revoke failed");
    } else if (*line == "ticks") {
      // The cast works because the object was created in this process as a Counter. A pointer
      // obtained from another process could not be cast this way.
      zyl::test::ChildSay("ticks " + std::to_string(static_cast<Counter*>(sink)->ticks.load()));
    }
  }
  // "end" leads here without a Revoke, so the registration may still be standing when the process
  // shuts down. The enumeration test relies on such an entry leaving the list.
  mk->Release();
  rot->Release();
  sink->Release();
  CoUninitialize();
  return 0;
}

class RotTest : public zyl::test::InstanceTest {
 protected:
  // Each test gets the instance from the base fixture first, then COM, remoting and the table. The
  // probe server has to finish its -RegServer run with exit code 0 before a test body starts.
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    ChildProcess reg = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-RegServer"});
    ASSERT_EQ(reg.Wait(30s), 0);
    ASSERT_EQ(GetRunningObjectTable(0, &rot_), S_OK);
  }
  // Undoes SetUp in reverse: the table pointer goes before COM is shut down, and the instance goes
  // last. The null check matters because TearDown also runs when an assertion in SetUp failed
  // before the table was obtained.
  void TearDown() override {
    if (rot_) rot_->Release();
    CoUninitialize();
    InstanceTest::TearDown();
  }
  // Returns only after the child has reported its registration, so a test can look the name up at
  // once. A missing report is recorded as a failure, yet the child is still handed back.
  ChildProcess StartOwner(const std::string& name) {
    ChildProcess owner = ChildProcess::Start("rot_owner", {name});
    EXPECT_TRUE(owner.WaitForLine("registered 0", 20s));
    return owner;
  }
  // Builds a new moniker for each lookup, so a hit shows that entries are matched by name and not
  // by moniker pointer. On success the caller owns the reference in out.
  HRESULT Find(const std::u16string& item, IUnknown** out) {
    IMoniker* mk = nullptr;
    HRESULT hr = ItemMoniker(item, &mk);
    if (FAILED(hr)) return hr;
    hr = rot_->GetObject(mk, out);
    mk->Release();
    return hr;
  }
  // Asks only whether the name is registered and does not fetch the object: S_OK for yes, S_FALSE
  // for no. Both are success codes, so callers compare the exact value.
  HRESULT Running(const std::u16string& item) {
    IMoniker* mk = nullptr;
    HRESULT hr = ItemMoniker(item, &mk);
    if (FAILED(hr)) return hr;
    hr = rot_->IsRunning(mk);
    mk->Release();
    return hr;
  }
  IRunningObjectTable* rot_ = nullptr;
};

// Makes one call through the object and folds failures into the result: -1 when the interface is
// not available, -2 when the call fails. With a Counter behind it, index 3 gives 30, so a real
// answer to a positive index cannot be mistaken for either. The caller keeps its reference to
// object.
LONG Call(IUnknown* object, LONG index) {
  IRemoteSink* sink = nullptr;
  if (FAILED(object->QueryInterface(IID_IRemoteSink, reinterpret_cast<void**>(&sink)))) return -1;
  LONG answer = -1;
  if (FAILED(sink->OnTick(index, nullptr, &answer))) answer = -2;
  sink->Release();
  return answer;
}

TEST(ItemMonikerTest, DisplayNameEqualityAndParsing) {
  IMoniker* a = nullptr;
  IMoniker* b = nullptr;
  IMoniker* c = nullptr;
  ASSERT_EQ(CreateItemMoniker(u"!", u"Plant.Server", &a), S_OK);
  ASSERT_EQ(CreateItemMoniker(u"!", u"plant.SERVER", &b), S_OK);
  ASSERT_EQ(CreateItemMoniker(u"!", u"plant.other", &c), S_OK);
  LPOLESTR name = nullptr;
  ASSERT_EQ(a->GetDisplayName(nullptr, nullptr, &name), S_OK);
  EXPECT_EQ(std::u16string(name), u"!Plant.Server");
  CoTaskMemFree(name);
  // Names that differ only in case are the same moniker, and equal monikers must also hash alike,
  // or a table keyed by hash would miss them.
  EXPECT_EQ(a->IsEqual(b), S_OK);
  EXPECT_EQ(a->IsEqual(c), S_FALSE);
  DWORD ha = 0, hb = 0, kind = 0;
  EXPECT_EQ(a->Hash(&ha), S_OK);
  EXPECT_EQ(b->Hash(&hb), S_OK);
  EXPECT_EQ(ha, hb);
  EXPECT_EQ(a->IsSystemMoniker(&kind), S_OK);
  EXPECT_EQ(kind, MKSYS_ITEMMONIKER);

  IBindCtx* bc = nullptr;
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  IMoniker* parsed = nullptr;
  ULONG eaten = 0;
  ASSERT_EQ(MkParseDisplayName(bc, u"!PLANT.server", &eaten, &parsed), S_OK);
  // The whole text is consumed: the delimiter plus the twelve characters of the name.
  EXPECT_EQ(eaten, 13u);
  EXPECT_EQ(parsed->IsEqual(a), S_OK);
  parsed->Release();
  // Without the leading delimiter the text is not taken as an item name, and a delimiter with no
  // name after it is refused too. The failed parse must also reset both outputs, which still hold
  // values from the successful one.
  EXPECT_EQ(MkParseDisplayName(bc, u"Plant.Server", &eaten, &parsed), MK_E_SYNTAX);
  EXPECT_EQ(parsed, nullptr);
  EXPECT_EQ(eaten, 0u);
  EXPECT_EQ(MkParseDisplayName(bc, u"!", &eaten, &parsed), MK_E_SYNTAX);
  bc->Release();

  // A pointer moniker binds to its object and is never equal to an item moniker.
  IMoniker* p = nullptr;
  ASSERT_EQ(CreatePointerMoniker(a, &p), S_OK);
  IMoniker* bound = nullptr;
  EXPECT_EQ(p->BindToObject(nullptr, nullptr, IID_IMoniker, reinterpret_cast<void**>(&bound)),
            S_OK);
  // Compares pointers: binding hands back the wrapped object itself, with a reference of its own
  // that has to be released.
  EXPECT_EQ(bound, a);
  if (bound) bound->Release();
  EXPECT_EQ(a->IsEqual(p), S_FALSE);
  p->Release();
  a->Release();
  b->Release();
  c->Release();
}

TEST_F(RotTest, AnObjectRegisteredByAnotherProcessIsFoundCalledAndRevoked) {
  ChildProcess owner = StartOwner("Plant.Alarm");
  // The owner registered "Plant.Alarm"; the lookups in this test vary the case on purpose.
  EXPECT_EQ(Running(u"plant.alarm"), S_OK);
  EXPECT_EQ(Running(u"plant.other"), S_FALSE);

  IUnknown* object = nullptr;
  ASSERT_EQ(Find(u"PLANT.ALARM", &object), S_OK);
  EXPECT_EQ(Call(object, 3), 30);
  object->Release();

  IRemoteSink* sink = nullptr;
  // The same object reached by its display name, which goes through parsing and binding instead of
  // a direct table lookup.
  ASSERT_EQ(CoGetObject(u"!plant.Alarm", nullptr, IID_IRemoteSink, reinterpret_cast<void**>(&sink)),
            S_OK);
  LONG answer = 0;
  EXPECT_EQ(sink->OnTick(5, nullptr, &answer), S_OK);
  EXPECT_EQ(answer, 50);
  sink->Release();
  ASSERT_TRUE(owner.WriteLine("ticks"));
  // One call with index 3 and one with index 5 make two ticks, which proves that both ran on the
  // owner's object and not on a local copy.
  EXPECT_TRUE(owner.WaitForLine("ticks 2", 10s));

  ASSERT_TRUE(owner.WriteLine("revoke"));
  ASSERT_TRUE(owner.WaitForLine("revoked", 10s));
  // Starts from a non-null value so that the check below shows the failed lookup cleared the
  // pointer.
  object = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(Find(u"Plant.Alarm", &object), MK_E_UNAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(Running(u"Plant.Alarm"), S_FALSE);
  EXPECT_EQ(CoGetObject(u"!Plant.Alarm", nullptr, IID_IRemoteSink, reinterpret_cast<void**>(&sink)),
            MK_E_UNAVAILABLE);
  // Revoking removes the entry file as well, while the owner is still running.
  EXPECT_TRUE(RotEntries().empty());
  ASSERT_TRUE(owner.WriteLine("end"));
  EXPECT_EQ(owner.Wait(10s), 0);
}

TEST_F(RotTest, AKilledOwnerLeavesNoUsableEntry) {
  ChildProcess owner = StartOwner("Plant.Killed");
  EXPECT_EQ(RotEntries().size(), 1u);
  // SIGKILL cannot be caught, so the owner gets no chance to revoke or to delete its entry file.
  owner.Kill(SIGKILL);
  // The lookup has to come after the owner has ended; before that its entry could still count as
  // living.
  ASSERT_TRUE(owner.Wait(10s).has_value());
  IUnknown* object = nullptr;
  EXPECT_EQ(Find(u"Plant.Killed", &object), MK_E_UNAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(Running(u"Plant.Killed"), S_FALSE);
  EXPECT_TRUE(RotEntries().empty());  // the stale entry was cleaned

  // The name is free for a new registration.
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Counter>(nullptr, &sink);
  IMoniker* mk = nullptr;
  ASSERT_EQ(ItemMoniker(u"plant.killed", &mk), S_OK);
  DWORD cookie = 0;
  // Plain S_OK, not the already-registered code, shows that the dead owner's claim on the name is
  // gone. A cookie is good for one Revoke; the second is refused.
  EXPECT_EQ(rot_->Register(0, sink, mk, &cookie), S_OK);
  EXPECT_EQ(rot_->Revoke(cookie), S_OK);
  EXPECT_EQ(rot_->Revoke(cookie), E_INVALIDARG);
  mk->Release();
  sink->Release();
}

TEST_F(RotTest, ASecondRegistrationOfTheSameMonikerIsReported) {
  ChildProcess owner = StartOwner("Plant.Twice");
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Counter>(nullptr, &sink);
  IMoniker* mk = nullptr;
  ASSERT_EQ(ItemMoniker(u"PLANT.TWICE", &mk), S_OK);
  DWORD cookie = 0;
  // A success code, not an error: the duplicate is registered, gets a cookie of its own and has to
  // be revoked like any other. Testing with SUCCEEDED would not tell it from S_OK.
  EXPECT_EQ(rot_->Register(0, sink, mk, &cookie), MK_S_MONIKERALREADYREGISTERED);
  EXPECT_NE(cookie, 0u);
  DWORD again = 0;
  // This duplicate is of a registration made by the same process with the same object, and it
  // still gets a distinct cookie.
  EXPECT_EQ(rot_->Register(0, sink, mk, &again), MK_S_MONIKERALREADYREGISTERED);
  EXPECT_NE(again, cookie);
  EXPECT_EQ(rot_->Revoke(again), S_OK);
  EXPECT_EQ(rot_->Revoke(cookie), S_OK);
  // The first registration is untouched by the revoked duplicates.
  IUnknown* object = nullptr;
  ASSERT_EQ(rot_->GetObject(mk, &object), S_OK);
  EXPECT_EQ(Call(object, 7), 70);
  object->Release();
  ASSERT_TRUE(owner.WriteLine("ticks"));
  // The single call with index 7 reached the first owner's object, not the local Counter that was
  // registered twice in between.
  EXPECT_TRUE(owner.WaitForLine("ticks 1", 10s));
  ASSERT_TRUE(owner.WriteLine("end"));
  EXPECT_EQ(owner.Wait(10s), 0);
  mk->Release();
  sink->Release();
}

// Overwrites the entry of a living owner with damaged contents, one after the other. Since the
// owner keeps running, each refusal comes from the file and not from a dead process, and putting
// the original bytes back must make the entry usable again.
TEST_F(RotTest, MalformedEntryFilesAreRefused) {
  ChildProcess owner = StartOwner("Plant.Bad");
  auto entries = RotEntries();
  ASSERT_EQ(entries.size(), 1u);
  std::string good;
  {
    std::ifstream in(entries[0]);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> lines;
  // Only text ended by a newline counts as a line; a remainder without one would be dropped. join
  // puts the newlines back.
  for (std::size_t pos = 0, nl; (nl = good.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(good.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 6u);
  auto join = [](std::vector<std::string> l) {
    std::string s;
    for (auto& x : l) s += x + "\n";
    return s;
  };
  std::vector<std::string> bad;
  bad.push_back("");
  // 102400 bytes without a single newline, to test a file far larger than an entry.
  bad.push_back(std::string(100 * 1024, 'a'));
  bad.push_back(good.substr(0, good.size() / 2));
  bad.push_back(good.substr(0, good.size() - 1));  // last line unterminated
  // Replaces one line and keeps the other five valid, so a refusal can be put down to that line
  // alone.
  auto with = [&](std::size_t i, const std::string& v) {
    auto l = lines;
    l[i] = v;
    return join(l);
  };
  bad.push_back(with(0, "NOTROT1"));
  bad.push_back(with(1, "12x"));
  // Only digits, but too large for a 64-bit number, so the parser has to notice overflow as well
  // as stray characters.
  bad.push_back(with(1, "99999999999999999999999"));
  bad.push_back(with(3, "-1"));
  bad.push_back(with(4, "zz"));
  bad.push_back(with(4, "414"));  // odd length
  // Valid hex of even length that decodes to 20000 bytes, so only its size or its content can give
  // it away.
  bad.push_back(with(5, std::string(40000, '0')));
  bad.push_back(with(5, "00ff00ff"));  // well-formed hex, not marshal data
  // Six good lines followed by a seventh: surplus content is refused even when all that comes
  // before it is right.
  bad.push_back(join(lines) + "extra\n");
  for (const std::string& contents : bad) {
    {
      // The inner scope closes the stream, so the bytes are in the file before the lookup reads
      // it.
      std::ofstream out(entries[0], std::ios::trunc | std::ios::binary);
      out << contents;
    }
    IUnknown* object = nullptr;
    EXPECT_EQ(Find(u"Plant.Bad", &object), MK_E_UNAVAILABLE) << contents.substr(0, 80);
    EXPECT_EQ(object, nullptr);
  }
  // A link in place of the entry is not followed.
  ::unlink(entries[0].c_str());
  // Reading /dev/zero has no end, so following the link would hang or exhaust memory instead of
  // just failing.
  ASSERT_EQ(::symlink("/dev/zero", entries[0].c_str()), 0);
  IUnknown* object = nullptr;
  EXPECT_EQ(Find(u"Plant.Bad", &object), MK_E_UNAVAILABLE);
  EXPECT_EQ(Running(u"Plant.Bad"), S_FALSE);

  // The good entry restored works again.
  ::unlink(entries[0].c_str());
  {
    // The link was removed first; opening the path while it stood would have written to the device
    // instead of making a regular file.
    std::ofstream out(entries[0], std::ios::trunc | std::ios::binary);
    out << good;
  }
  ASSERT_EQ(Find(u"Plant.Bad", &object), S_OK);
  EXPECT_EQ(Call(object, 1), 10);
  object->Release();
  ASSERT_TRUE(owner.WriteLine("end"));
  EXPECT_EQ(owner.Wait(10s), 0);
}

TEST_F(RotTest, RegistrationsOfThisProcessGiveTheObjectItselfAndKeepTimes) {
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Counter>(nullptr, &sink);
  IMoniker* mk = nullptr;
  ASSERT_EQ(ItemMoniker(u"Plant.Local", &mk), S_OK);
  DWORD cookie = 0;
  // A flag value outside the accepted set is refused before anything is registered, and the cookie
  // stays zero.
  EXPECT_EQ(rot_->Register(0x80, sink, mk, &cookie), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  ASSERT_EQ(rot_->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, sink, mk, &cookie), S_OK);
  // With no arguments the moniker consults the running-object table itself, so it has to agree
  // with the table's own IsRunning.
  EXPECT_EQ(mk->IsRunning(nullptr, nullptr, nullptr), S_OK);

  IUnknown* object = nullptr;
  ASSERT_EQ(Find(u"plant.local", &object), S_OK);
  // COM identity is defined by the IUnknown pointer, so both sides are compared as IUnknown.
  // Equality shows that a lookup in the same process yields the object itself and not a proxy.
  IUnknown* identity = nullptr;
  ASSERT_EQ(sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(object, identity);
  identity->Release();
  object->Release();

  FILETIME when{1234, 5678};
  // The time is stored as given and read back by moniker; the cookie names which registration to
  // stamp, and one that was not handed out is refused.
  EXPECT_EQ(rot_->NoteChangeTime(cookie, &when), S_OK);
  FILETIME read{};
  EXPECT_EQ(rot_->GetTimeOfLastChange(mk, &read), S_OK);
  EXPECT_EQ(read.dwLowDateTime, 1234u);
  EXPECT_EQ(read.dwHighDateTime, 5678u);
  EXPECT_EQ(rot_->NoteChangeTime(cookie + 1000, &when), E_INVALIDARG);

  // A registration keeps the object alive until it is revoked.
  auto* counter = static_cast<Counter*>(sink);
  sink->Release();
  LONG answer = 0;
  EXPECT_EQ(counter->OnTick(2, nullptr, &answer), S_OK);
  EXPECT_EQ(answer, 20);
  EXPECT_EQ(rot_->Revoke(cookie), S_OK);
  EXPECT_EQ(mk->IsRunning(nullptr, nullptr, nullptr), S_FALSE);
  mk->Release();
}

}  // namespace

namespace {

// The display names EnumRunning lists, each moniker bound and called once.
std::vector<std::u16string> Listed(IRunningObjectTable* rot, int* calls) {
  std::vector<std::u16string> names;
  IEnumMoniker* e = nullptr;
  // On failure the list holds a text that matches no expected name, so the comparison in the test
  // fails and shows why.
  if (rot->EnumRunning(&e) != S_OK || !e) return {u"<EnumRunning failed>"};
  IMoniker* mk[3] = {};
  ULONG fetched = 0;
  HRESULT hr;
  do {
    // A short batch comes with S_FALSE but can still hold monikers, so they are handled before the
    // result is tested. With three entries, the first round gets 3 and S_OK, the second gets 0 and
    // S_FALSE.
    hr = e->Next(3, mk, &fetched);
    for (ULONG i = 0; i < fetched; ++i) {
      LPOLESTR name = nullptr;
      if (SUCCEEDED(mk[i]->GetDisplayName(nullptr, nullptr, &name))) names.push_back(name);
      // name is still null when GetDisplayName failed without setting it; CoTaskMemFree accepts
      // null.
      CoTaskMemFree(name);
      IUnknown* object = nullptr;
      if (SUCCEEDED(rot->GetObject(mk[i], &object))) {
        if (Call(object, 1) == 10) ++*calls;
        object->Release();
      }
      mk[i]->Release();
    }
  } while (hr == S_OK);
  e->Release();
  // The order of enumeration is not relied on; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// EnumRunning lists the registrations of this process and of every living
// process of the instance, as they were registered, and skips (and clears)
// those of owners that are gone.
TEST_F(RotTest, EnumRunningListsLivingRegistrationsOfEveryProcess) {
  ChildProcess one = StartOwner("Plant.One");
  ChildProcess two = StartOwner("Plant.Two");
  ChildProcess dead = StartOwner("Plant.Dead");
  dead.Kill(SIGKILL);
  ASSERT_TRUE(dead.Wait(10s).has_value());
  // The killed owner's file is still there: nothing has looked at the table since it died. The
  // enumeration below is what clears it.
  ASSERT_EQ(RotEntries().size(), 3u);

  IRemoteSink* local = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Counter>(nullptr, &local), S_OK);
  IMoniker* mk = nullptr;
  ASSERT_EQ(CreateItemMoniker(u"!", u"Local.Three", &mk), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(rot_->Register(0, local, mk, &cookie), S_OK);

  int calls = 0;
  EXPECT_EQ(Listed(rot_, &calls),
            (std::vector<std::u16string>{u"!Local.Three", u"!Plant.One", u"!Plant.Two"}));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(RotEntries().size(), 3u);  // the dead owner's entry went, this process's came

  // Enumerator positions: skipping, resetting and cloning.
  IEnumMoniker* e = nullptr;
  ASSERT_EQ(rot_->EnumRunning(&e), S_OK);
  // Three registrations are living, so after skipping two, a request for three gets one and
  // S_FALSE. Skipping past the end gives S_FALSE too.
  EXPECT_EQ(e->Skip(2), S_OK);
  IMoniker* rest[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(3, rest, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  for (ULONG i = 0; i < fetched; ++i) rest[i]->Release();
  EXPECT_EQ(e->Skip(1), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  IEnumMoniker* clone = nullptr;
  // The clone is taken after the Reset and starts at the first entry, so it can deliver all three
  // in one call with S_OK.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Next(3, rest, &fetched), S_OK);
  EXPECT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) rest[i]->Release();
  clone->Release();
  e->Release();

  // Revoked and ended registrations leave the list.
  ASSERT_EQ(rot_->Revoke(cookie), S_OK);
  // This owner exits without revoking, in contrast to the Revoke above; both ways must take the
  // name off the list.
  ASSERT_TRUE(two.WriteLine("end"));
  EXPECT_EQ(two.Wait(10s), 0);
  calls = 0;
  EXPECT_EQ(Listed(rot_, &calls), (std::vector<std::u16string>{u"!Plant.One"}));
  EXPECT_EQ(calls, 1);
  one.WriteLine("end");
  EXPECT_EQ(one.Wait(10s), 0);
  mk->Release();
  local->Release();
}

}  // namespace
