// The provider through its PAL_ exports against a scripted bridge on
// loopback: session open, data both ways, send merging, further receives,
// the ends of a session, challenges and a proxy.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>

#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/security/tests/test_pki.h"
#include "transport/http/client/credential_store.h"
#include "transport/http/client/tests/haskel_harness.h"
#include "transport/http/client/tests/scripted_bridge.h"

namespace haskel_test {
namespace {

using namespace std::chrono_literals;

// Connect leaves this value in the caller's handle when it fails, even if the variable held 0
// before. The tests also store it in handle_ themselves once a connection is over, so that
// TearDown has nothing left to disconnect.
constexpr ULONG64 kNoConnection = 0xFFFFFFFFu;

// Message content that can be told apart: byte i is (i * 7 + seed) mod 256, so Pattern(3, 1) is 1,
// 8, 15. Two messages of equal length whose seeds differ by less than 256 differ in each byte, so
// a swapped, repeated or cut message fails the comparison.
Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + seed);
  return b;
}

bool IsRundown(const Event& e) { return e.event == PAL_RUNDOWN; }

// Each test gets a fresh bridge and a cleared recorder. TearDown runs before the members are
// destroyed, so bridge_ is still there to answer the shutdown POST of a connection left open.
// Tests that loop over cases build a local bridge per case instead, and have to end each
// connection before that bridge goes out of scope.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pal_ = &LoadPal();
    // A fatal failure here skips the test body. TearDown still runs, but handle_ is 0 then and no
    // export is called.
    ASSERT_NE(pal_->Connect, nullptr);
    // The recorder is shared by the whole process, so events of an earlier test would otherwise
    // satisfy the waits of this one.
    Recorder::Get().Clear();
  }
  void TearDown() override {
    // 0 means that the test never connected through handle_, kNoConnection that the connection has
    // already ended or was refused.
    if (handle_ != kNoConnection && handle_ != 0) pal_->Disconnect(handle_);
  }
  HRESULT Connect(const std::u16string& url) {
    return pal_->Connect(url.c_str(), nullptr, &RecordingCallback, &CountingAlloc, &CountingFree, 5, &handle_);
  }
  // Sends a copy of `bytes`; the provider owns the buffer from the call on.
  HRESULT Send(const Bytes& bytes) { return pal_->Send(handle_, Buffer(bytes), static_cast<DWORD>(bytes.size())); }
  // Payloads of the data events recorded so far, in the order of the snapshot. An empty message
  // stays in the list as an empty element, so the size equals the number of PAL_DATA events.
  std::vector<Bytes> DataEvents() {
    std::vector<Bytes> data;
    for (const Event& e : Recorder::Get().Snapshot())
      if (e.event == PAL_DATA) data.push_back(e.data);
    return data;
  }
  const Pal* pal_ = nullptr;
  ScriptedBridge bridge_;
  ULONG64 handle_ = 0;
};

TEST_F(SessionTest, SessionOpensAndDataTravelsBothWays) {
  ASSERT_EQ(Connect(bridge_.Url()), S_OK);
  // The exact value holds while nothing else in the process has connected before, so this test has
  // to run ahead of the others that share its process.
  EXPECT_EQ(handle_, 0xB0001u);  // the first connection of the process
  auto requests = bridge_.Requests();
  // No wait is needed: Connect succeeds on the session answer, which the bridge sends in reply to
  // this very GET.
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ZylWebBridge/Nesbrin.dll?Connect1");
  EXPECT_EQ(requests[0].Header("user-agent"), "ZylPALClient");

  void* hello = Buffer(Text("hello"));
  ASSERT_EQ(pal_->Send(handle_, hello, 5), S_OK);
  EXPECT_TRUE(WasFreed(hello));  // released before the call returned
  ASSERT_TRUE(bridge_.WaitPosts(1));
  const Pdu post = bridge_.Posts()[0];
  EXPECT_TRUE(post.crc_ok);
  // Data from the client travels under code -1, whereas the server's data PDUs below use a
  // positive code.
  EXPECT_EQ(post.code, -1);
  ASSERT_EQ(post.entries.size(), 1u);
  EXPECT_EQ(post.entries[0], Text("hello"));
  requests = bridge_.Requests();
  EXPECT_EQ(requests.back().target,
            std::string("/ZylWebBridge/Nesbrin.dll?ID=") + ScriptedBridge::kSessionText);

  // Server to client: an idle wake-up, then two messages in one PDU, then a
  // message of 100000 bytes.
  const Bytes big = Pattern(100000, 3);
  // The idle wake-up must not surface as an event of its own: the count further down allows for
  // three data events and no more.
  ASSERT_TRUE(bridge_.Write(0, BuildPdu(-4, {})));
  // The empty second entry is a message too and has to arrive as a data event of length 0.
  ASSERT_TRUE(bridge_.Write(0, BuildPdu(100000, {Text("one"), Bytes()})));
  // The first argument is the PDU code, the same as for the short messages above. That `big` also
  // has 100000 bytes is not connected with it.
  ASSERT_TRUE(bridge_.Write(0, BuildPdu(100000, {big})));
  ASSERT_TRUE(Recorder::Get().WaitCount([](const Event& e) { return e.event == PAL_DATA; }, 3));
  const auto data = DataEvents();
  // WaitCount returns as soon as three events are there; this check on a new snapshot also catches
  // a surplus one recorded by then.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], Text("one"));
  EXPECT_TRUE(data[1].empty());
  EXPECT_EQ(data[2], big);
  for (const Event& e : Recorder::Get().Snapshot()) EXPECT_EQ(e.handle, handle_);

  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(pal_->GetConnectionInfo(handle_, PAL_INFO_SERVER_NAME, &v), S_OK);
  // The type has to be checked with a fatal assertion, because the next line reads the bstrVal
  // member of the union.
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal), u"127.0.0.1");
  VariantClear(&v);
}

// Nothing is waited for in this test, because Disconnect is synchronous: by the time it returns,
// the shutdown PDU has been posted and the rundown delivered. Other tests rely on this when they
// destroy their bridge right after Disconnect.
TEST_F(SessionTest, DisconnectSendsTheShutdownPduAndRunsDown) {
  ASSERT_EQ(Connect(bridge_.Url()), S_OK);
  ASSERT_EQ(pal_->Disconnect(handle_), S_OK);
  // The rundown came inside the call.
  auto events = Recorder::Get().Snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, PAL_RUNDOWN);
  const auto posts = bridge_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, -2);
  EXPECT_TRUE(posts[0].entries.empty());
  // The first call removed the handle, so a second one is refused and sends no further PDU.
  EXPECT_EQ(pal_->Disconnect(handle_), E_HANDLE);
  handle_ = kNoConnection;
}

// Sends `first` and waits until its POST is in flight (held by the bridge),
// queues `queued` behind it, then lets everything go and answers the PDUs
// that the following POSTs carried.
struct MergeCase {
  const char* name;
  std::vector<size_t> queued;  // message lengths; SIZE_MAX: an empty send (no data)
  bool disconnect;             // queue the shutdown PDU last
  std::vector<std::vector<size_t>> posts;  // entry lengths per following POST
};

TEST_F(SessionTest, SmallSendsAreMergedIntoTheWaitingPdu) {
  // The cases pin two limits. A message of up to 991 bytes may join a waiting PDU, and the waiting
  // PDU must be below 8192 bytes before the message is added. A single entry costs 32 bytes on top
  // of its data: 8159 + 32 = 8191 still takes the next 100 bytes and grows past 8192, so the third
  // message starts a new PDU; 8160 + 32 = 8192 takes none. The limit of 991 applies to the joining
  // message, not to the one that opened the PDU, hence {992, 100, 100} stays together.
  const MergeCase cases[] = {
      {"two of 100 in one POST", {100, 100}, false, {{100, 100}}},
      {"991 bytes join a waiting PDU", {100, 991}, false, {{100, 991}}},
      {"992 bytes start their own PDU", {100, 992}, false, {{100}, {992}}},
      {"small ones join a large waiting PDU", {992, 100, 100}, false, {{992, 100, 100}}},
      {"a waiting PDU of 8191 bytes takes one more", {8159, 100, 100}, false, {{8159, 100}, {100}}},
      {"a waiting PDU of 8192 bytes takes none", {8160, 100}, false, {{8160}, {100}}},
      {"an empty send is never merged", {100, SIZE_MAX}, false, {{100}, {}}},
      {"the shutdown PDU goes on its own", {100, 100}, true, {{100, 100}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge;
    Recorder::Get().Clear();
    ASSERT_EQ(Connect(bridge.Url()), S_OK);
    // Held only after Connect, once the session is open. From here on the first POST blocks the
    // ones behind it.
    bridge.HoldPosts(true);
    ASSERT_EQ(Send(Text("first")), S_OK);
    // Once the bridge has recorded this POST, its PDU has left the queue. Without the wait the
    // first queued message could still be merged into "first", and the expected POSTs would shift.
    ASSERT_TRUE(bridge.WaitPosts(1));
    // Each message with data gets the next seed, starting at 1; empty sends use none. check_seed
    // below counts the same way across all POSTs, so the comparison proves the order of the
    // messages as well as their content.
    unsigned seed = 0;
    for (size_t length : c.queued) {
      if (length == SIZE_MAX) {
        // A null buffer is valid together with length 0; ArgumentChecks shows that null with a
        // non-zero length is refused.
        ASSERT_EQ(pal_->Send(handle_, nullptr, 0), S_OK);
      } else {
        ASSERT_EQ(Send(Pattern(length, ++seed)), S_OK);
      }
    }
    HRESULT disconnected = S_OK;
    std::thread disconnect;
    // Disconnect returns only after its shutdown PDU has been sent, and that PDU waits behind the
    // held POST. Called on this thread it would block before HoldPosts(false) could be reached.
    if (c.disconnect) disconnect = std::thread([&] { disconnected = pal_->Disconnect(handle_); });
    bridge.HoldPosts(false);
    // The join also makes the thread's write to `disconnected` visible before it is read below.
    if (disconnect.joinable()) disconnect.join();
    ASSERT_TRUE(bridge.WaitPosts(1 + c.posts.size()));
    const auto posts = bridge.Posts();
    // WaitPosts is met by at least this many; the exact comparison catches a message that was
    // split off into an extra POST.
    ASSERT_EQ(posts.size(), 1 + c.posts.size());
    unsigned check_seed = 0;
    for (size_t i = 0; i < c.posts.size(); ++i) {
      // posts[0] is the held "first", so the expected POSTs start at index 1.
      const Pdu& pdu = posts[1 + i];
      EXPECT_TRUE(pdu.crc_ok);
      ASSERT_EQ(pdu.entries.size(), c.posts[i].size()) << "POST " << i;
      for (size_t j = 0; j < pdu.entries.size(); ++j) {
        EXPECT_EQ(pdu.entries[j], Pattern(c.posts[i][j], ++check_seed)) << "POST " << i << " entry " << j;
      }
      if (c.disconnect && i + 1 == c.posts.size()) {
        EXPECT_EQ(pdu.code, -2);
      }
      // A POST without entries that is not the closing shutdown comes from the empty send. It is
      // told from the shutdown PDU by its code, -1 against -2.
      if (c.posts[i].empty() && !(c.disconnect && i + 1 == c.posts.size())) {
        EXPECT_EQ(pdu.code, -1);
      }
    }
    if (c.disconnect) {
      EXPECT_EQ(disconnected, S_OK);
      handle_ = kNoConnection;
    } else {
      // The session has to end within the iteration, while the local bridge is still alive to
      // answer.
      ASSERT_EQ(pal_->Disconnect(handle_), S_OK);
    }
  }
}

// Behind a server that does not answer a POST, the callers still return at
// once, the sends after it wait in the queue, and everything arrives one
// POST at a time in the order of the calls. Each case sends one message
// first (held by the server), then `queued` messages of `length` bytes
// (1500: a PDU each; 100: folded into one waiting PDU).
TEST_F(SessionTest, SendsBehindAnUnansweredPostReturnAtOnceAndKeepTheirOrder) {
  struct Case {
    const char* name;
    size_t length;
    int queued;
    std::vector<size_t> entries_per_post;  // of the POSTs after the first
  };
  // The two lengths lie on either side of the merge limit of 991 bytes. The message sent first is
  // already in flight, so even the small ones cannot join it: three messages of 100 bytes end up
  // in one PDU behind it, three of 1500 bytes in three.
  const Case cases[] = {
      {"large messages, one POST each", 1500, 3, {1, 1, 1}},
      {"small messages folded behind the first", 100, 3, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge;
    Recorder::Get().Clear();
    ASSERT_EQ(Connect(bridge.Url()), S_OK);
    bridge.HoldPosts(true);
    // Bounded: a send that waited for the held POST would not return.
    auto first = std::async(std::launch::async, [&] { return Send(Pattern(c.length, 0)); });
    // The POST is still held at this point, so a result within the limit proves that Send does not
    // wait for the server's answer.
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the send waited for the server";
    EXPECT_EQ(first.get(), S_OK);
    ASSERT_TRUE(bridge.WaitPosts(1));
    auto sends = std::async(std::launch::async, [&] {
      bool all = true;
      // Send stands on the left of && so that it runs for each message, even after an earlier one
      // has failed. The seeds 1 to `queued` continue from seed 0 of the first message.
      for (int i = 1; i <= c.queued; ++i) all = Send(Pattern(c.length, static_cast<unsigned>(i))) == S_OK && all;
      return all;
    });
    ASSERT_EQ(sends.wait_for(10s), std::future_status::ready) << "a send waited for the server";
    EXPECT_TRUE(sends.get());
    // Checked while the first POST is still unanswered: the queued messages must not overtake it
    // or run beside it on another connection.
    EXPECT_EQ(bridge.Posts().size(), 1u) << "a POST went out before the one ahead of it was answered";
    bridge.HoldPosts(false);
    ASSERT_TRUE(bridge.WaitPosts(1 + c.entries_per_post.size()));
    const auto posts = bridge.Posts();
    ASSERT_EQ(posts.size(), 1 + c.entries_per_post.size());
    // All entries are put in one row regardless of how they were spread over POSTs, so the order
    // check is the same for both cases: message i must carry seed i.
    std::vector<Bytes> arrived;
    for (size_t i = 0; i < posts.size(); ++i) {
      EXPECT_TRUE(posts[i].crc_ok) << "POST " << i;
      if (i > 0) EXPECT_EQ(posts[i].entries.size(), c.entries_per_post[i - 1]) << "POST " << i;
      arrived.insert(arrived.end(), posts[i].entries.begin(), posts[i].entries.end());
    }
    // Fatal, because the loop below indexes `arrived` up to `queued`.
    ASSERT_EQ(arrived.size(), static_cast<size_t>(c.queued + 1));
    for (int i = 0; i <= c.queued; ++i)
      EXPECT_EQ(arrived[static_cast<size_t>(i)], Pattern(c.length, static_cast<unsigned>(i))) << "message " << i;
    ASSERT_EQ(pal_->Disconnect(handle_), S_OK);
    handle_ = kNoConnection;
  }
}

// Code -7 asks the client for another receive. It answers with a second GET that names the
// session, which the bridge keeps open as stream 1 beside stream 0.
TEST_F(SessionTest, FurtherReceiveOnRequestOfTheBridge) {
  ASSERT_EQ(Connect(bridge_.Url()), S_OK);
  ASSERT_TRUE(bridge_.Write(0, BuildPdu(-7, {})));
  ASSERT_TRUE(bridge_.WaitStreams(2));
  const auto requests = bridge_.Requests();
  EXPECT_EQ(requests.back().target,
            std::string("/ZylWebBridge/Nesbrin.dll?Connect1?ID=") + ScriptedBridge::kSessionText);
  // Both responses deliver; the first one ending leaves the session alive.
  ASSERT_TRUE(bridge_.Write(1, BuildPdu(100000, {Text("second")})));
  ASSERT_TRUE(bridge_.Write(0, BuildPdu(100000, {Text("first")})));
  // The two messages come over separate connections, so their number is awaited but no order
  // between them is assumed.
  ASSERT_TRUE(Recorder::Get().WaitCount([](const Event& e) { return e.event == PAL_DATA; }, 2));
  bridge_.CloseStream(0);
  ASSERT_TRUE(bridge_.Write(1, BuildPdu(100000, {Text("still")})));
  ASSERT_TRUE(Recorder::Get().WaitCount([](const Event& e) { return e.event == PAL_DATA; }, 3));
  // The data on stream 1 has already shown that it still works after stream 0 closed. This short
  // wait also catches a rundown that would arrive late.
  EXPECT_FALSE(Recorder::Get().WaitFor(IsRundown, 100ms));
}

struct EndCase {
  const char* name;
  Bytes bytes;  // written to the receive after the session opened
  // Set where the bytes alone do not end the session: a receiver with 10 bytes of a header would
  // go on waiting for the rest until the response closes.
  bool close_after;
};

TEST_F(SessionTest, TheSessionEndsWithARundown) {
  Bytes bad_crc = BuildPdu(100000, {Text("x")});
  // One flipped bit is enough to make the check fail. The PDU is otherwise a valid message "x",
  // which must not be delivered either.
  bad_crc[26] ^= 0x01;
  const Bytes whole = BuildPdu(100000, {Text("x")});
  const Bytes truncated(whole.begin(), whole.begin() + 10);
  const EndCase cases[] = {
      {"shutdown from the server", BuildPdu(-2, {}), false},
      {"server provider not running", BuildPdu(-8, {}, static_cast<int32_t>(0x80004004u)), false},
      {"unknown code", BuildPdu(-3, {}), false},
      {"wrong header CRC", bad_crc, false},
      {"response ends inside the header", truncated, true},
  };
  SetDword(kHaskelKey, u"ReceiveTimeout", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge;
    Recorder::Get().Clear();
    ASSERT_EQ(Connect(bridge.Url()), S_OK);
    ASSERT_TRUE(bridge.Write(0, c.bytes));
    if (c.close_after) bridge.CloseStream(0);
    ASSERT_TRUE(Recorder::Get().WaitFor(IsRundown, 15s));
    // Two of the cases are built from a PDU that holds "x"; neither the damaged nor the truncated
    // one may reach the callback as data.
    EXPECT_TRUE(DataEvents().empty());
    // The connection has left the table.
    EXPECT_EQ(pal_->Send(handle_, nullptr, 0), E_HANDLE);
    EXPECT_EQ(pal_->Disconnect(handle_), E_HANDLE);
  }
  handle_ = kNoConnection;
}

TEST_F(SessionTest, ASilentServerExpiresAfterReceiveTimeout) {
  SetDword(kHaskelKey, u"ReceiveTimeout", 4);  // two watchdog cycles
  ASSERT_EQ(Connect(bridge_.Url()), S_OK);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Recorder::Get().WaitFor(IsRundown, 20s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The clock starts after Connect has returned, thus later than the last bytes from the server.
  // The lower bound shows that the session was not dropped at once, and the 20 s above bound the
  // other side.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_EQ(pal_->Disconnect(handle_), E_HANDLE);
  handle_ = kNoConnection;
}

TEST_F(SessionTest, IdleWakeUpsKeepASessionAlive) {
  SetDword(kHaskelKey, u"ReceiveTimeout", 4);
  ASSERT_EQ(Connect(bridge_.Url()), S_OK);
  // A wake-up every second for longer than the time-out.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(bridge_.Write(0, BuildPdu(-4, {})));
    // The wait serves as the one-second pause as well as the check. Eight rounds take at least 8
    // s, twice the time-out of 4, so the session survives only if each wake-up counts as a sign of
    // life.
    EXPECT_FALSE(Recorder::Get().WaitFor(IsRundown, 1s)) << "after wake-up " << i;
  }
}

TEST_F(SessionTest, AFailedPostEndsTheSession) {
  ASSERT_EQ(Connect(bridge_.Url()), S_OK);
  // Installed after Connect, and a GET still falls through with handled = false, so only the POST
  // meets the error.
  bridge_.SetHandler([](const Request& r) {
    Reply reply;
    if (r.method == "POST") {
      reply.handled = true;
      reply.status = 500;
      reply.reason = "Server Error";
    }
    return reply;
  });
  void* buffer = Buffer(Text("lost"));
  // S_OK means that the message was accepted, not that it arrived. The failed POST shows up later,
  // as the rundown.
  EXPECT_EQ(pal_->Send(handle_, buffer, 4), S_OK);
  EXPECT_TRUE(WasFreed(buffer));  // released before the call returned
  ASSERT_TRUE(Recorder::Get().WaitFor(IsRundown, 15s));
  handle_ = kNoConnection;
}

TEST_F(SessionTest, ConnectFailsWithoutASession) {
  struct Case {
    const char* name;
    std::function<Reply(const Request&)> handler;
    bool session_open;
  } cases[] = {
      {"receive answered 500",
       [](const Request&) {
         Reply r;
         r.handled = true;
         r.status = 500;
         return r;
       },
       true},
      {"no session answer within ConnectTimeout", nullptr, false},
  };
  // Keeps the second case short, in which the GET is answered but the session PDU never comes and
  // each attempt has to run into the time-out.
  SetDword(kHaskelKey, u"ConnectTimeout", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge;
    // The second case passes a null function, which leaves the default behaviour of the bridge in
    // place.
    bridge.SetHandler(c.handler);
    bridge.SetSendSessionOpen(c.session_open);
    ULONG64 handle = 0;
    EXPECT_EQ(pal_->Connect(bridge.Url("app/ZylWebBridge/Nesbrin.dll").c_str(), nullptr, &RecordingCallback,
                            &CountingAlloc, &CountingFree, 0, &handle),
              E_FAIL);
    // The variable started as 0, so this proves that Connect writes the handle on failure too.
    EXPECT_EQ(handle, kNoConnection);
    // Two attempts: the directory of the URL path, then the whole path.
    const auto requests = bridge.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/app/ZylWebBridge/ZylWebBridge/Nesbrin.dll?Connect1");
    // The suffix "ZylWebBridge/Nesbrin.dll?Connect1" is appended as it is, with no slash put in
    // between. After the directory "/app/ZylWebBridge/" that gives a clean path; after the whole
    // path ".../Nesbrin.dll" the two names run together.
    EXPECT_EQ(requests[1].target, "/app/ZylWebBridge/Nesbrin.dllZylWebBridge/Nesbrin.dll?Connect1");
  }
  // A connection that never opened must not report a rundown. The recorder is not cleared between
  // the cases, so this covers both.
  EXPECT_FALSE(Recorder::Get().WaitFor(IsRundown, 100ms));
  handle_ = kNoConnection;
}

TEST_F(SessionTest, ArgumentChecks) {
  ULONG64 handle = 0;
  const std::u16string url = bridge_.Url();
  EXPECT_EQ(pal_->Connect(url.c_str(), nullptr, &RecordingCallback, nullptr, &CountingFree, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(handle, kNoConnection);
  EXPECT_EQ(pal_->Connect(url.c_str(), nullptr, &RecordingCallback, &CountingAlloc, nullptr, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(pal_->Connect(nullptr, nullptr, &RecordingCallback, &CountingAlloc, &CountingFree, 0, &handle),
            E_INVALIDARG);
  EXPECT_EQ(pal_->Connect(url.c_str(), nullptr, &RecordingCallback, &CountingAlloc, &CountingFree, 0, nullptr),
            E_INVALIDARG);
  // A malformed URL has its own error code, distinct from the E_INVALIDARG for missing pointers.
  EXPECT_EQ(pal_->Connect(u"not a url", nullptr, &RecordingCallback, &CountingAlloc, &CountingFree, 0, &handle),
            PAL_E_INVALID_ARG);
  EXPECT_EQ(handle, kNoConnection);
  // All the calls above must be refused before anything goes over the network.
  EXPECT_TRUE(bridge_.Requests().empty());

  void* buffer = Buffer(Text("kept"));
  EXPECT_EQ(pal_->Send(0xB0777, buffer, 4), E_HANDLE);
  // Ownership depends on the result: with an unknown handle the buffer stays with the caller and
  // has to be freed here, while a send that returned S_OK has taken it over, even if the POST
  // fails afterwards.
  EXPECT_FALSE(WasFreed(buffer));  // the caller keeps it
  CountingFree(buffer);
  EXPECT_EQ(pal_->Disconnect(0xB0777), E_HANDLE);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(pal_->GetConnectionInfo(0xB0777, PAL_INFO_SERVER_NAME, &v), E_HANDLE);
  EXPECT_EQ(v.vt, VT_EMPTY);

  ASSERT_EQ(Connect(url), S_OK);
  EXPECT_EQ(pal_->Send(handle_, nullptr, 5), PAL_E_INVALID_ARG);
  struct InfoCase {
    DWORD code;
    HRESULT hr;
    VARTYPE vt;
  } infos[] = {{1, E_INVALIDARG, VT_EMPTY}, {3, S_OK, VT_BSTR}, {4, S_OK, VT_I4}, {5, S_OK, VT_I4},
               {6, E_INVALIDARG, VT_EMPTY}};
  for (const auto& info : infos) {
    VariantInit(&v);
    EXPECT_EQ(pal_->GetConnectionInfo(handle_, info.code, &v), info.hr) << info.code;
    EXPECT_EQ(v.vt, info.vt) << info.code;
    if (v.vt == VT_BSTR) {
      // SysStringLen returns 0 for a null BSTR as well, so either form of an empty string passes.
      EXPECT_EQ(SysStringLen(v.bstrVal), 0u);
    }
    if (v.vt == VT_I4) {
      EXPECT_EQ(v.lVal, 0);
    }
    VariantClear(&v);
  }
}

TEST_F(SessionTest, NormalizeName) {
  struct Case {
    const char16_t* name;
    DWORD length;
    HRESULT hr;
    const char16_t* result;
    DWORD length_after;
  } cases[] = {
      {u"http://Ab/Cd/", 64, S_OK, u"ab/cd/:80", 64},
      {u"https://127.0.0.1/", 64, S_OK, u"localhost:443", 64},
      {u"http://Host:8080/x?Proxy:1::a::b", 64, S_OK, u"host/x:8080", 64},
      {u"http://abcdefghijklm", 26, HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW), nullptr, 27},
      {u"ftp://host/", 64, E_FAIL, nullptr, 64},
  };
  for (const auto& c : cases) {
    WCHAR buffer[64] = {};
    DWORD length = c.length;
    EXPECT_EQ(pal_->NormalizeName(c.name, buffer, &length), c.hr);
    EXPECT_EQ(length, c.length_after);
    if (c.result != nullptr) {
      EXPECT_EQ(std::u16string(buffer), c.result);
    }
  }
  DWORD length = 0;
  EXPECT_EQ(pal_->NormalizeName(u"http://a/", nullptr, &length), HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(pal_->NormalizeName(nullptr, nullptr, &length), PAL_E_INVALID_ARG);
}

// Digest: the server checks the answer with the password it knows.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High digit first and in lower case. The case matters because DigestValid hashes these
    // strings again, and Digest is defined over lower-case hex.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// Splits an Authorization header into its name=value pairs, quoted or not: `Digest
// username="operator", nc=00000001` gives username -> operator and nc -> 00000001. Any other
// scheme gives an empty map, which DigestValid then refuses for its missing user name.
std::map<std::string, std::string> DigestParams(std::string header) {
  std::map<std::string, std::string> params;
  if (header.compare(0, 7, "Digest ") != 0) return params;
  header.erase(0, 7);
  size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == ',')) ++at;
    const size_t eq = header.find('=', at);
    if (eq == std::string::npos) break;
    const std::string name = header.substr(at, eq - at);
    std::string value;
    at = eq + 1;
    // A quoted value is read up to its closing quote, since it may contain commas that would end
    // an unquoted one.
    if (at < header.size() && header[at] == '"') {
      const size_t close = header.find('"', at + 1);
      value = header.substr(at + 1, close - at - 1);
      at = close + 1;
    } else {
      const size_t comma = header.find(',', at);
      value = header.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? header.size() : comma;
    }
    params[name] = value;
  }
  return params;
}

// Recomputes the response from the password the server knows and compares it with the one sent. A
// parameter that is absent reads as an empty string. The uri must also equal the request target,
// so an answer computed for one request line does not pass for another.
bool DigestValid(const Request& r, const std::string& user, const std::string& password) {
  auto p = DigestParams(r.Header("authorization"));
  if (p["username"] != user || p["realm"] != "bridge") return false;
  const std::string ha1 = Md5Hex(user + ":bridge:" + password);
  const std::string ha2 = Md5Hex(r.method + ":" + p["uri"]);
  const std::string expected = Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
  return p["response"] == expected && p["uri"] == r.target;
}

std::function<Reply(const Request&)> ChallengeHandler(const std::string& scheme, const std::string& password) {
  // Both strings are captured by value because the bridge calls the handler from its own threads,
  // long after this function has returned.
  return [scheme, password](const Request& r) {
    Reply reply;
    const std::string auth = r.Header("authorization");
    if (scheme == "Digest" && DigestValid(r, "operator", password)) return reply;  // the bridge answers
    reply.handled = true;
    reply.status = 401;
    reply.reason = "Unauthorized";
    if (scheme == "Digest")
      reply.headers.push_back("WWW-Authenticate: Digest realm=\"bridge\", nonce=\"abc123\", qop=\"auth\"");
    else
      reply.headers.push_back("WWW-Authenticate: Basic realm=\"bridge\"");
    return reply;
  };
}

TEST_F(SessionTest, ChallengeIsAnsweredOnceWithStoredCredentials) {
  struct Case {
    const char* name;
    std::string scheme;
    std::string server_password;
    HRESULT connect;
    size_t requests;          // on the wire, both attempts together
    bool credentials_sent;
  } cases[] = {
      // Attempt 1 plain; attempt 2 with Digest (challenge, then answer).
      {"stored credentials accepted", "Digest", "S3cret!", S_OK, 3, true},
      // Each of the two connect attempts: plain, then Digest twice refused.
      {"stored credentials refused", "Digest", "other", E_FAIL, 6, true},
      // Basic over plain http never carries the password.
      {"Basic over http", "Basic", "S3cret!", E_FAIL, 2, false},
  };
  // Stored under the host name exactly as it stands in the bridge's URL. The entry stays in place
  // for all three cases; what varies is the scheme and the password that the server accepts.
  ASSERT_EQ(haskel::WriteStoredCredentials(haskel::CredentialTarget::kServer, "127.0.0.1", "operator", "S3cret!"),
            ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge;
    bridge.SetHandler(ChallengeHandler(c.scheme, c.server_password));
    ULONG64 handle = 0;
    EXPECT_EQ(pal_->Connect(bridge.Url().c_str(), nullptr, &RecordingCallback, &CountingAlloc, &CountingFree, 0,
                            &handle),
              c.connect);
    // Taken before the Disconnect below, whose shutdown POST would otherwise add to the count.
    const auto requests = bridge.Requests();
    EXPECT_EQ(requests.size(), c.requests);
    bool sent = false;
    for (const auto& r : requests) {
      if (!r.Header("authorization").empty()) sent = true;
      // This finds the password in clear text only. Basic would carry it encoded, and for that
      // case the check of `sent` below is what counts: no Authorization header may go out.
      EXPECT_EQ(r.Header("authorization").find("S3cret"), std::string::npos);
    }
    EXPECT_EQ(sent, c.credentials_sent);
    if (c.connect == S_OK) {
      EXPECT_EQ(pal_->Disconnect(handle), S_OK);
    }
  }
  handle_ = kNoConnection;
}

std::string Base64(const std::string& text) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
  // zero. The 16 bytes of "operator:S3cret!" make 6 groups, so 25 bytes are reserved; the returned
  // length of 24 leaves the zero out and the string is cut to it.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST_F(SessionTest, ThroughAProxyWithItsOwnCredentials) {
  // The scripted server is the proxy; the bridge's name is never resolved.
  const std::string expected = "Basic " + Base64("ProxyUser:Pr0xy-Pass");
  // `expected` is copied into the handler, since bridge_ outlives the locals of the test body and
  // TearDown still sends a shutdown POST through it.
  bridge_.SetHandler([expected](const Request& r) {
    Reply reply;
    if (r.Header("proxy-authorization") == expected) return reply;
    reply.handled = true;
    reply.status = 407;
    reply.reason = "Proxy Authentication Required";
    reply.headers.push_back("Proxy-Authenticate: Basic realm=\"proxy\"");
    return reply;
  });
  // The proxy is given in the query of the URL, with fields separated by "::"; user and password
  // are the last two.
  const std::string proxy_url = "http://bridge.test:8123/?127.0.0.1:" + std::to_string(bridge_.Port()) +
                                "::<local>::0::ProxyUser::Pr0xy-Pass";
  ASSERT_EQ(Connect(std::u16string(proxy_url.begin(), proxy_url.end())), S_OK);
  ASSERT_EQ(Send(Text("via proxy")), S_OK);
  ASSERT_TRUE(bridge_.WaitPosts(1));
  EXPECT_EQ(bridge_.Posts()[0].entries[0], Text("via proxy"));
  const auto requests = bridge_.Requests();
  // At least the GET that was refused with 407, the GET repeated with credentials, and the POST
  // with the data.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "http://bridge.test:8123/ZylWebBridge/Nesbrin.dll?Connect1");
  EXPECT_TRUE(requests[0].Header("proxy-authorization").empty());  // nothing offered unasked
  // Credentials for the proxy must go out under their own header and never as an answer to the
  // server.
  for (const auto& r : requests) EXPECT_TRUE(r.Header("authorization").empty());
  EXPECT_EQ(requests.back().Header("proxy-authorization"), expected);  // case kept
  // rfind with position 0 matches at the start of the string alone, so this is a prefix test.
  EXPECT_EQ(requests.back().target.rfind("http://bridge.test:8123/ZylWebBridge/Nesbrin.dll?ID=", 0), 0u);
}

TEST_F(SessionTest, ProxyWithoutCredentialsIsNotPrompted) {
  bridge_.SetHandler([](const Request&) {
    Reply reply;
    reply.handled = true;
    reply.status = 407;
    reply.reason = "Proxy Authentication Required";
    reply.headers.push_back("Proxy-Authenticate: Basic realm=\"proxy\"");
    return reply;
  });
  const std::string url = "http://bridge.test:8123/?127.0.0.1:" + std::to_string(bridge_.Port());
  ULONG64 handle = 0;
  EXPECT_EQ(pal_->Connect(std::u16string(url.begin(), url.end()).c_str(), nullptr, &RecordingCallback, &CountingAlloc,
                          &CountingFree, 0, &handle),
            E_FAIL);
  // One GET per connect attempt: the prompt counts as cancelled.
  EXPECT_EQ(bridge_.Requests().size(), 2u);
  handle_ = kNoConnection;
}

}  // namespace
}  // namespace haskel_test

namespace haskel_test {
namespace {

// The blocks build on each other and cannot be reordered: first the server's issuer is not
// trusted, then the CA is put into ROOT, then the bridge demands a client certificate, and at last
// one is put into MY. Each block starts its own bridge from the current state of `tls`.
TEST_F(SessionTest, HttpsWithTheInstanceTrustClientCertificateAndBasic) {
  zyl::test::TestPki pki("Bridge Test CA");
  zyl::test::LeafOptions server;
  server.common_name = "localhost";
  server.dns_names = {"localhost"};
  pki.Issue("BRIDGE", "bridge", server);
  TlsOptions tls;
  tls.certificate = zyl::test::StoreDir("BRIDGE") + "/bridge.pem";
  tls.key = zyl::test::StoreDir("BRIDGE") + "/bridge.key";
  // Ends a successful connection at once, as the bridge passed in lives only to the end of its
  // block. Requests read afterwards therefore include the shutdown POST.
  auto connect = [&](ScriptedBridge& bridge) {
    const std::string url = "https://localhost:" + std::to_string(bridge.Port()) + "/";
    ULONG64 handle = 0;
    const HRESULT hr = pal_->Connect(std::u16string(url.begin(), url.end()).c_str(), nullptr, &RecordingCallback,
                                     &CountingAlloc, &CountingFree, 0, &handle);
    if (hr == S_OK) {
      EXPECT_EQ(pal_->Disconnect(handle), S_OK);
    }
    return hr;
  };

  {
    SCOPED_TRACE("a server that the instance does not trust");
    ScriptedBridge bridge(tls);
    EXPECT_EQ(connect(bridge), E_FAIL);
    // The connection breaks off in the TLS handshake, before any HTTP request is sent.
    EXPECT_TRUE(bridge.Requests().empty());
  }
  pki.WriteCa("ROOT", "ca");
  {
    SCOPED_TRACE("Basic over https with stored credentials");
    // The URL in this test names "localhost", so the entry has to be stored under that name and
    // not under 127.0.0.1.
    ASSERT_EQ(haskel::WriteStoredCredentials(haskel::CredentialTarget::kServer, "localhost", "operator", "S3cret!"),
              ERROR_SUCCESS);
    ScriptedBridge bridge(tls);
    const std::string expected = "Basic " + Base64("operator:S3cret!");
    bridge.SetHandler([expected](const Request& r) {
      Reply reply;
      if (r.Header("authorization") == expected) return reply;
      reply.handled = true;
      reply.status = 401;
      reply.reason = "Unauthorized";
      reply.headers.push_back("WWW-Authenticate: Basic realm=\"bridge\"");
      return reply;
    });
    EXPECT_EQ(connect(bridge), S_OK);
    const auto requests = bridge.Requests();
    ASSERT_GE(requests.size(), 2u);
    // As with the proxy, the first request goes out bare, and the password follows only after the
    // 401. Unlike over plain http, Basic is answered here.
    EXPECT_TRUE(requests[0].Header("authorization").empty());
    EXPECT_EQ(requests[1].Header("authorization"), expected);
  }
  // Bridges created from here on require a client certificate issued by the test CA; `pki` signs
  // both sides.
  tls.client_ca = zyl::test::StoreDir("ROOT") + "/ca.pem";
  {
    SCOPED_TRACE("client certificate asked for, none in the store");
    ScriptedBridge bridge(tls);
    EXPECT_EQ(connect(bridge), E_FAIL);
    EXPECT_TRUE(bridge.Requests().empty());
    EXPECT_EQ(bridge.FailedHandshakes(), 4);  // two tries per connect attempt
  }
  zyl::test::LeafOptions client;
  client.common_name = "Pathlume Client";
  client.usages = {"clientAuth"};
  pki.Issue("MY", "client", client);
  {
    // The inner scope closes the stream, so the file is completely written before the provider
    // looks for the certificate.
    std::ofstream friendly(zyl::test::StoreDir("MY") + "/client.friendly");
    friendly << "PATHLUME client";
  }
  {
    SCOPED_TRACE("client certificate asked for and found by its friendly name");
    ScriptedBridge bridge(tls);
    EXPECT_EQ(connect(bridge), S_OK);
    // The first try without a certificate is refused and the second one succeeds, all within the
    // first connect attempt; a failed attempt would have cost two handshakes.
    EXPECT_EQ(bridge.FailedHandshakes(), 1);
    const auto requests = bridge.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].client_cn, "Pathlume Client");
  }
  handle_ = kNoConnection;
}

}  // namespace
}  // namespace haskel_test

namespace haskel_test {
namespace {

// The test thread writes the handle and the provider's receive thread reads it inside the
// callback, hence the atomics. They are globals because the callback is a plain function.
std::atomic<ULONG64> g_bye_handle{0};
// Starts as E_PENDING, so a callback that never saw "bye" cannot be taken for a successful
// Disconnect.
std::atomic<HRESULT> g_bye_result{E_PENDING};

// Records like RecordingCallback; on the message "bye" it ends its own
// connection from inside the callback.
HRESULT DisconnectingCallback(ULONG64 handle, DWORD event, void* data, DWORD length, ULONG64 context) {
  // The length is compared first, so memcmp never reads past a shorter message.
  if (event == PAL_DATA && length == 3 && std::memcmp(data, "bye", 3) == 0)
    g_bye_result = LoadPal().Disconnect(g_bye_handle);
  return RecordingCallback(handle, event, data, length, context);
}

TEST_F(SessionTest, ACallbackMayEndItsOwnConnection) {
  ASSERT_EQ(pal_->Connect(bridge_.Url().c_str(), nullptr, &DisconnectingCallback, &CountingAlloc, &CountingFree, 0,
                          &handle_),
            S_OK);
  // Must be set before "bye" is written, because the callback may run as soon as the bridge has
  // sent it.
  g_bye_handle = handle_;
  ASSERT_TRUE(bridge_.Write(0, BuildPdu(100000, {Text("bye"), Text("next")})));
  // The rundown comes once the callback has returned, on the receive thread.
  ASSERT_TRUE(Recorder::Get().WaitFor(IsRundown, 15s));
  // The callback stores its result before it returns and the rundown follows after that, so the
  // value is final here.
  EXPECT_EQ(g_bye_result.load(), S_OK);
  const auto posts = bridge_.Posts();
  // Disconnect from inside the callback still sends its shutdown PDU, exactly once. Whether "next"
  // is delivered after "bye" is left open by this test.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, -2);
  EXPECT_EQ(pal_->Send(handle_, nullptr, 0), E_HANDLE);
  handle_ = kNoConnection;
}

}  // namespace
}  // namespace haskel_test
