// Remote file copies against a stand-in endpoint (the RPC client replaced),
// and the routing of remote commands (the roads replaced by a recorder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/quarrin/remote_client.h"
#include "monitor/quarrin/remote_file.h"
#include "monitor/quarrin/tests/fake_endpoint_client.h"
#include "monitor/quarrin/tests/progress_recorder.h"
#include "monitor/quarrin/tests/test_text.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "tests/support/instance_fixture.h"

namespace {

using quarrin::test::Narrow;
using quarrin::test::Wide;

using quarrin::test::FakeEndpoint;
using quarrin::test::FakeEndpointClient;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RemoteCopyTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    quarrin::test::ResetProgress();
    destination_ = root() + "/copy.bin";
  }
  HRESULT Copy(const std::u16string& buffer, const std::u16string& source = u"C:\\data\\file.bin") {
    const std::u16string order = u"<Copy><HOST>.</HOST><SOURCE>" + source +
                                 u"</SOURCE><DESTINATION>" + Wide(destination_) +
                                 u"</DESTINATION><BUFFER>" + buffer + u"</BUFFER></Copy>";
    return quarrin::CopyRemoteFile(order.c_str(), &quarrin::test::Record, [this] {
      return std::make_unique<FakeEndpointClient>(&endpoint_);
    });
  }
  // The COUNT of each read request.
  std::vector<std::string> Counts() const {
    std::vector<std::string> counts;
    for (const FakeEndpoint::Request& request : endpoint_.requests) {
      const std::u16string& r = request.text;
      const size_t at = r.find(u"<COUNT>");
      if (at != std::u16string::npos)
        counts.push_back(Narrow(r.substr(at + 7, r.find(u"</COUNT>") - at - 7)));
    }
    return counts;
  }
  // The FROM of each read, in position order.
  std::vector<uint32_t> Reads() const {
    std::vector<uint32_t> froms;
    for (const FakeEndpoint::Request& r : endpoint_.requests)
      if (r.text.rfind(u"<READFILE>", 0) == 0) froms.push_back(quarrin::test::NumberAfter(r.text, u"<FROM>"));
    std::sort(froms.begin(), froms.end());
    return froms;
  }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const std::string& name : zyl::test::DirectoryNames(root()))
      if (name.find(".part") != std::string::npos) names.push_back(name);
    return names;
  }
  FakeEndpoint endpoint_;
  std::string destination_;
};

TEST_F(RemoteCopyTest, AFileOfExactlyTwoPiecesIsReadUntilAnEmptyAnswer) {
  endpoint_.content = std::string(1000, 'a') + std::string(1000, 'b');
  ASSERT_EQ(Copy(u"1000"), S_OK);
  EXPECT_EQ(ReadAll(destination_), endpoint_.content);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {10, 0}, {11, 1000}, {11, 2000}, {11, 2000}, {12, 2000}};
  EXPECT_EQ(quarrin::test::Calls(), expected);
  // The two reads beyond the empty answer were asked for while that was on its way.
  EXPECT_EQ(Counts(), (std::vector<std::string>{"1000", "1000", "1000", "1000", "1000"}));
  EXPECT_EQ(Reads(), (std::vector<uint32_t>{0, 1000, 2000, 3000, 4000}));
  WCHAR local[256] = {};
  DWORD size = 256;
  GetComputerNameW(local, &size);
  EXPECT_EQ(endpoint_.host, std::u16string(local)) << "the own computer's alias names it";
  // The remote file's write time (the creation time cannot be set here).
  struct stat st {};
  ASSERT_EQ(stat(destination_.c_str(), &st), 0);
  const unsigned long long ticks = (30000002ull << 32) | 3u;
  EXPECT_EQ(static_cast<long long>(st.st_mtim.tv_sec),
            static_cast<long long>(ticks / 10000000ull - 11644473600ull));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RemoteCopyTest, PieceSizeFollowsBuffer) {
  struct Case {
    const char16_t* buffer;
    const char* count;
  } cases[] = {{u"0", "65536"}, {u"-5", "65536"}, {u"", "65536"}, {u"1000", "1000"}, {u"1", "1"}};
  for (const Case& c : cases) {
    endpoint_.Reset();
    endpoint_.content = "xyz";
    ASSERT_EQ(Copy(c.buffer), S_OK) << Narrow(c.buffer);
    ASSERT_FALSE(Counts().empty());
    EXPECT_EQ(Counts().front(), c.count) << Narrow(c.buffer);
    EXPECT_EQ(ReadAll(destination_), "xyz");
  }
}

TEST_F(RemoteCopyTest, AnAnswerLongerThanAskedIsNotCopiedBeyondThePiece) {
  endpoint_.content = std::string(2500, 'q');
  endpoint_.extra = 300;
  ASSERT_EQ(Copy(u"1000"), S_OK);
  // Each read keeps only what it asked for and the next one goes on from there.
  EXPECT_EQ(ReadAll(destination_), endpoint_.content);
}

TEST_F(RemoteCopyTest, AUserBreakLeavesAnExistingDestinationIntact) {
  std::ofstream(destination_) << "the old file";
  endpoint_.content = std::string(3000, 'n');
  quarrin::test::BreakAt() = 11;
  EXPECT_EQ(Copy(u"1000"), E_UNEXPECTED);
  EXPECT_EQ(ReadAll(destination_), "the old file");
  EXPECT_TRUE(Leftovers().empty());
  // Without an old file nothing is left behind.
  ASSERT_EQ(unlink(destination_.c_str()), 0);
  EXPECT_EQ(Copy(u"1000"), E_UNEXPECTED);
  EXPECT_EQ(zyl::test::DirectoryNames(root()).count("copy.bin"), 0u);
  EXPECT_TRUE(Leftovers().empty());
}

// The pieces are written beside the reading of the next one: a write that
// fails halfway fails the copy as before, and nothing of it is left.
TEST_F(RemoteCopyTest, AWriteThatFailsMidCopyFailsItAndLeavesTheDestinationAlone) {
  std::ofstream(destination_) << "the old file";
  endpoint_.content = std::string(5000, 'w');
  // Files of this process may not grow past 2500 bytes: the third piece
  // is written only in part.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{}, old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  limit = old_limit;
  limit.rlim_cur = 2500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const HRESULT result = Copy(u"1000");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &before, nullptr), 0);
  EXPECT_EQ(result, E_UNEXPECTED);
  EXPECT_EQ(ReadAll(destination_), "the old file");
  EXPECT_TRUE(Leftovers().empty());
  for (const auto& [code, value] : quarrin::test::Calls()) EXPECT_NE(code, 12u) << "no end reported";
  // The same copy with room for it.
  quarrin::test::ResetProgress();
  ASSERT_EQ(Copy(u"1000"), S_OK);
  EXPECT_EQ(ReadAll(destination_), endpoint_.content);
}

// A read that fails while earlier pieces are still being written fails the
// copy; the pieces written so far go with the temporary file. The read of
// 2000 is asked for ahead, while the one of 1000 is on its way; a failure
// of one asked for beyond the end is not the copy's.
TEST_F(RemoteCopyTest, AReadThatFailsFailsTheCopyWhenItsPieceIsNeeded) {
  using Calls = quarrin::test::ProgressCalls;
  struct Case {
    const char* name;
    size_t length;
    uint32_t fail_from;
    HRESULT result;
    std::vector<uint32_t> reads;
    Calls calls;
  } cases[] = {
      {"the first read", 5000, 0, E_UNEXPECTED, {0}, {{10, 0}}},
      {"a read asked for ahead", 5000, 2000, E_UNEXPECTED, {0, 1000, 2000, 3000, 4000},
       {{10, 0}, {11, 1000}, {11, 2000}}},
      {"a read beyond the end", 2000, 3000, S_OK, {0, 1000, 2000, 3000, 4000},
       {{10, 0}, {11, 1000}, {11, 2000}, {11, 2000}, {12, 2000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.Reset();
    quarrin::test::ResetProgress();
    std::ofstream(destination_, std::ios::trunc) << "the old file";
    endpoint_.content = std::string(c.length, 'r');
    endpoint_.fail_from = c.fail_from;
    EXPECT_EQ(Copy(u"1000"), c.result);
    EXPECT_EQ(ReadAll(destination_), c.result == S_OK ? endpoint_.content : "the old file");
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(Reads(), c.reads) << "nothing asked for after the failed read but what was on its way";
    EXPECT_EQ(quarrin::test::Calls(), c.calls);
    EXPECT_EQ(endpoint_.open, 0);
  }
}

// The end of the file as the reads and the progress show it, pieces of
// 1000 bytes: a full piece lets the next two be asked for ahead; an empty
// answer ends the copy, a short one makes the copy go on from its end
// (the reads asked for ahead of it are dropped). A file shorter than a
// piece never opens further connections.
TEST_F(RemoteCopyTest, TheEndOfTheFileShowsInTheReadsAndTheProgress) {
  using Calls = quarrin::test::ProgressCalls;
  struct Case {
    size_t length;
    std::vector<uint32_t> reads;
    Calls calls;
    int connections;
  } cases[] = {
      {0, {0}, {{10, 0}, {11, 0}, {12, 0}}, 1},
      {999, {0, 999}, {{10, 0}, {11, 999}, {11, 999}, {12, 999}}, 1},
      {1000, {0, 1000, 2000, 3000}, {{10, 0}, {11, 1000}, {11, 1000}, {12, 1000}}, 3},
      {3000,
       {0, 1000, 2000, 3000, 4000, 5000},
       {{10, 0}, {11, 1000}, {11, 2000}, {11, 3000}, {11, 3000}, {12, 3000}},
       3},
      {2500,
       {0, 1000, 2000, 2500, 3000, 4000},
       {{10, 0}, {11, 1000}, {11, 2000}, {11, 2500}, {11, 2500}, {12, 2500}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    endpoint_.Reset();
    quarrin::test::ResetProgress();
    for (size_t i = 0; i < c.length; ++i) endpoint_.content += static_cast<char>(i * 7 + i / 251);
    ASSERT_EQ(Copy(u"1000"), S_OK);
    EXPECT_EQ(ReadAll(destination_), endpoint_.content);
    EXPECT_EQ(Reads(), c.reads);
    EXPECT_EQ(quarrin::test::Calls(), c.calls);
    EXPECT_EQ(endpoint_.connections, c.connections);
    EXPECT_EQ(endpoint_.open, 0);
    EXPECT_FALSE(endpoint_.overlapped) << "one request at a time on each connection";
  }
}

// The answer of one piece is held until the next one has been answered:
// the pieces still go into the file in order, each from its own answer.
TEST_F(RemoteCopyTest, PiecesAreWrittenInOrderWhenALaterOneArrivesFirst) {
  for (size_t i = 0; i < 10000; ++i) endpoint_.content += static_cast<char>(i * 7 + i / 251);
  endpoint_.hold_from = 3000;
  endpoint_.release_on_later = true;
  ASSERT_EQ(Copy(u"1000"), S_OK);
  EXPECT_FALSE(endpoint_.hold_timed_out) << "the next piece was not asked for while one waited";
  const auto& answered = endpoint_.answered;
  const auto held = std::find(answered.begin(), answered.end(), 3000u);
  EXPECT_TRUE(std::any_of(answered.begin(), held, [](uint32_t from) { return from > 3000; }))
      << "a later piece answered before 3000";
  EXPECT_EQ(ReadAll(destination_), endpoint_.content);
  EXPECT_FALSE(endpoint_.overlapped);
  quarrin::test::ProgressCalls expected = {{10, 0}};
  for (uint32_t at = 1000; at <= 10000; at += 1000) expected.push_back({11, at});
  expected.push_back({11, 10000});
  expected.push_back({12, 10000});
  EXPECT_EQ(quarrin::test::Calls(), expected);
}

// A callback that stops the copy while three reads are on their way, one
// of them held until the stop: the copy waits for them, drops them, and
// ends as any stop does.
FakeEndpoint* g_held_endpoint = nullptr;
int32_t StopAt2000(uint32_t code, uint32_t value) {
  quarrin::test::Record(code, value);
  if (code != 11 || value != 2000) return 0;
  g_held_endpoint->Release();
  return 1;
}

TEST_F(RemoteCopyTest, AStopWithReadsOnTheirWayDropsThem) {
  std::ofstream(destination_) << "the old file";
  endpoint_.content = std::string(10000, 's');
  endpoint_.hold_from = 3000;
  g_held_endpoint = &endpoint_;
  const std::u16string order = u"<Copy><HOST>.</HOST><SOURCE>C:\\f.bin</SOURCE><DESTINATION>" +
                               Wide(destination_) + u"</DESTINATION><BUFFER>1000</BUFFER></Copy>";
  EXPECT_EQ(quarrin::CopyRemoteFile(order.c_str(), &StopAt2000,
                                    [this] { return std::make_unique<FakeEndpointClient>(&endpoint_); }),
            E_UNEXPECTED);
  EXPECT_FALSE(endpoint_.hold_timed_out);
  EXPECT_EQ(Reads(), (std::vector<uint32_t>{0, 1000, 2000, 3000, 4000}))
      << "nothing asked for after the stop";
  // Released only by the stop.
  EXPECT_NE(std::find(endpoint_.answered.begin(), endpoint_.answered.end(), 3000u),
            endpoint_.answered.end());
  EXPECT_EQ(endpoint_.open, 0);
  EXPECT_EQ(ReadAll(destination_), "the old file");
  EXPECT_TRUE(Leftovers().empty());
  const quarrin::test::ProgressCalls expected = {{10, 0}, {11, 1000}, {11, 2000}};
  EXPECT_EQ(quarrin::test::Calls(), expected);
}

// An endpoint that grants one connection only: the copy reads over it alone.
TEST_F(RemoteCopyTest, ACopyGoesOnOverOneConnectionWhenNoSecondIsGranted) {
  for (size_t i = 0; i < 5500; ++i) endpoint_.content += static_cast<char>(i * 3 + i / 101);
  endpoint_.refuse_further = true;
  ASSERT_EQ(Copy(u"1000"), S_OK);
  EXPECT_EQ(ReadAll(destination_), endpoint_.content);
  EXPECT_EQ(Reads(), (std::vector<uint32_t>{0, 1000, 2000, 3000, 4000, 5000, 5500}));
  EXPECT_EQ(endpoint_.connections, 1);
}

TEST_F(RemoteCopyTest, FailuresBeforeTheCopyLeaveTheDestinationAlone) {
  std::ofstream(destination_) << "kept";
  endpoint_.refuse_connect = true;
  EXPECT_EQ(Copy(u"1000"), E_UNEXPECTED);
  EXPECT_TRUE(quarrin::test::Calls().empty());
  endpoint_.refuse_connect = false;
  // A remote path whose request would exceed 511 characters fails before
  // anything is sent.
  EXPECT_EQ(Copy(u"1000", u"C:\\" + std::u16string(600, u'p')), E_UNEXPECTED);
  EXPECT_TRUE(endpoint_.requests.empty());
  EXPECT_EQ(ReadAll(destination_), "kept");
  EXPECT_EQ(quarrin::CopyRemoteFile(u"not xml", &quarrin::test::Record), E_INVALIDARG);
  EXPECT_TRUE(Leftovers().empty());
}

// The roads recorded instead of taken.
class RecordingClient : public quarrin::CRemoteClient {
 public:
  std::vector<std::string> roads;

 protected:
  HRESULT sendToAgentOf(const WCHAR* host, const WCHAR*, BSTR* reply) override {
    roads.push_back("agent " + Narrow(host));
    *reply = SysAllocString(u"agent reply");
    return S_OK;
  }
  HRESULT sendToEndpoint(const WCHAR*, const WCHAR* endpoint, const WCHAR* host, const WCHAR*,
                         BSTR* reply) override {
    roads.push_back("rpc " + Narrow(endpoint) + " " + Narrow(host));
    *reply = SysAllocString(u"rpc reply");
    return S_OK;
  }
  HRESULT sendToLocalAgent(const WCHAR* text) override {
    const std::u16string t(text);
    roads.push_back(t.rfind(u"<Multicast><C>", 0) == 0 &&
                            t.find(u"<SenderProcess>me</SenderProcess>") != std::u16string::npos
                        ? "multicast"
                        : "bad multicast " + Narrow(t));
    return S_OK;
  }
  bool startWorker(const std::u16string& endpoint, const std::u16string& host,
                   const std::u16string&) override {
    roads.push_back("async " + Narrow(endpoint) + " " + Narrow(host));
    return true;
  }
};

TEST(RemoteCommandRoutingTest, RoutingTable) {
  WCHAR local[256] = {};
  DWORD size = 256;
  GetComputerNameW(local, &size);
  const std::string self = Narrow(local);
  const std::string rpc = "rpc D41CAB86-77B0-4081-8404-E75568C24F98 ";
  struct Case {
    const char16_t* command;
    HRESULT result;
    std::string road;
    const char* reply;
  } cases[] = {
      {u"<C><Receiver>PC1</Receiver><HOST>PC2</HOST></C>", S_OK, rpc + "PC1", "rpc reply"},
      {u"<C><Receiver></Receiver><HOST>PC2</HOST></C>", S_OK, rpc + "PC2", "rpc reply"},
      {u"<C><host>PC2</host></C>", S_OK, rpc + "PC2", "rpc reply"},
      {u"<C><Receiver>.</Receiver></C>", S_OK, rpc + self, "rpc reply"},
      {u"<C><Receiver>this</Receiver></C>", S_OK, rpc + self, "rpc reply"},
      {u"<C><Receiver>Local</Receiver></C>", S_OK, rpc + self, "rpc reply"},
      {u"<C><Receiver>*</Receiver></C>", S_OK, "multicast", nullptr},
      {u"<C><Receiver>PC1</Receiver><ProcessContext>ostrig</ProcessContext></C>", S_OK, "agent PC1",
       "agent reply"},
      {u"<C><Receiver>PC1</Receiver><ProcessContext>other</ProcessContext></C>", S_OK, rpc + "PC1",
       "rpc reply"},
      {u"<C><Receiver>PC1</Receiver><ASYNCHRON>yes</ASYNCHRON></C>", S_OK,
       "async D41CAB86-77B0-4081-8404-E75568C24F98 PC1", nullptr},
      {u"<C><Receiver>PC1</Receiver><ASYNCHRON>True</ASYNCHRON><ProcessContext>OSTRIG</"
       u"ProcessContext></C>",
       S_OK, "async GUID_OSTRIG PC1", nullptr},
      {u"<C><Receiver>PC1</Receiver><ASYNCHRON>no</ASYNCHRON></C>", S_OK, rpc + "PC1", "rpc reply"},
      {u"<C><Receiver></Receiver><HOST></HOST></C>", E_FAIL, "", nullptr},
      {u"<C/>", E_FAIL, "", nullptr},
      {u"no xml", E_FAIL, "", nullptr},
  };
  for (const Case& c : cases) {
    RecordingClient client;
    BSTR reply = nullptr;
    EXPECT_EQ(client.doRemoteCommand(u"me", c.command, &reply), c.result) << Narrow(c.command);
    EXPECT_EQ(client.roads,
              c.road.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.road})
        << Narrow(c.command);
    EXPECT_EQ(Narrow(reply ? reply : u""), c.reply ? c.reply : "") << Narrow(c.command);
    SysFreeString(reply);
  }
}

}  // namespace
