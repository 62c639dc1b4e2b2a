// Remote commands and remote file copies between two test computers
// (network namespaces), each with its own central communication: the
// remote-call endpoint's stand-in serves on HOSTB, the library calls it
// from HOSTA by the computer's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "central/access/brandock/tests/central_hosts.h"
#include "central/access/tests/cal_road_support.h"
#include "monitor/quarrin/quarrin_exports.h"
#include "monitor/quarrin/remote_file.h"
#include "monitor/quarrin/tests/progress_recorder.h"
#include "monitor/quarrin/tests/remote_call_endpoint.h"
#include "monitor/quarrin/tests/test_text.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;
using quarrin::test::Narrow;
using quarrin::test::ReadAll;
using quarrin::test::Wide;
using zyl::test::ChildHear;
using zyl::test::ChildSay;
using zyl::test::TestNetwork;
constexpr auto kWait = 60s;

// The central communication of test computer `host`; "failed <what>" said
// when it cannot start.
bool StartComputer(int host, rpc_lib_road::CentralCommunication* central) {
  const std::string failed = central->Start(host);
  if (!failed.empty()) ChildSay("failed " + failed);
  return failed.empty();
}

}  // namespace

// HOSTB: the endpoint until its input ends. Per input line "reads" it says
// "reads <in-time|timed-out> <client>:<from> ..." (the reads so far), per
// "hold <from>" it holds the answer from that position until a later one
// has been answered, at most 2 s, said as "holding".
ZYL_CHILD(quarrin_endpoint_host) {
  rpc_lib_road::CentralCommunication central;
  if (!StartComputer(1, &central)) return 2;
  bool served = false;
  {
    quarrin::test::FakeRemoteCallEndpoint endpoint;
    served = endpoint.startServer(quarrin::kRemoteCallEndpoint, 1) != 0;
    ChildSay(served ? "started" : "failed endpoint");
    while (served) {
      const auto line = ChildHear(300s);
      if (!line) break;
      if (*line == "reads") {
        ChildSay("reads " + endpoint.TakeReads());
      } else if (line->rfind("hold ", 0) == 0) {
        endpoint.HoldFrom(std::stoul(line->substr(5)), 2000ms);
        ChildSay("holding");
      }
    }
    endpoint.stopServer();
  }
  const bool stopped = central.Stop();
  std::fflush(stdout);
  _exit(served && stopped ? 0 : 3);
}

// HOSTA: per input line "command <xml>" the library's RemoteCommand, said
// as "reply <hr> <text>"; "copy <xml order>" its RemoteCopyFile, said as
// "copied <hr>" and the progress calls "<code>:<value>".
ZYL_CHILD(quarrin_caller_host) {
  rpc_lib_road::CentralCommunication central;
  if (!StartComputer(0, &central)) return 2;
  ChildSay("started");
  while (auto line = ChildHear(300s)) {
    if (line->rfind("command ", 0) == 0) {
      BSTR reply = nullptr;
      const HRESULT hr = RemoteCommand(Wide(line->substr(8)).c_str(), &reply);
      ChildSay("reply " + std::to_string(hr) + " " + Narrow(reply != nullptr ? reply : u""));
      SysFreeString(reply);
    } else if (line->rfind("copy ", 0) == 0) {
      quarrin::test::ResetProgress();
      const HRESULT hr = RemoteCopyFile(Wide(line->substr(5)).c_str(), &quarrin::test::Record);
      std::string said = "copied " + std::to_string(hr);
      for (const auto& [code, value] : quarrin::test::Calls())
        said += " " + std::to_string(code) + ":" + std::to_string(value);
      ChildSay(said);
    }
  }
  const bool stopped = central.Stop();
  std::fflush(stdout);
  _exit(stopped ? 0 : 3);
}

namespace {

class RemoteEndpointHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
    net_ = std::make_unique<TestNetwork>(2);
    ASSERT_TRUE(net_->ok()) << net_->error();
    endpoint_ = net_->StartChild(1, "quarrin_endpoint_host");
    ASSERT_TRUE(endpoint_.WaitForLine("started", kWait));
    caller_ = net_->StartChild(0, "quarrin_caller_host");
    ASSERT_TRUE(caller_.WaitForLine("started", kWait));
  }
  void TearDown() override {
    for (zyl::test::ChildProcess* child : {&caller_, &endpoint_}) {
      if (!child->valid()) continue;
      child->CloseInput();
      EXPECT_EQ(child->Wait(kWait).value_or(-1), 0);
    }
    net_.reset();
  }
  // The answer of `child` to `line`, the text after `prefix`.
  static std::string Ask(zyl::test::ChildProcess& child, const std::string& line,
                         const std::string& prefix) {
    if (!child.WriteLine(line)) return "not sent";
    while (auto said = child.ReadLine(kWait))
      if (said->rfind(prefix, 0) == 0) return said->substr(prefix.size());
    return "no answer";
  }
  std::string Ask(const std::string& line, const std::string& prefix) {
    return Ask(caller_, line, prefix);
  }
  struct Reads {
    // FROM of each read in position order, and of each connection in the
    // order they came.
    std::vector<size_t> froms;
    std::map<int, std::vector<size_t>> by_client;
    std::string said;
  };
  Reads EndpointReads() {
    Reads reads;
    reads.said = Ask(endpoint_, "reads", "reads ");
    std::istringstream said(reads.said);
    std::string word;
    said >> word;  // in-time or timed-out: either may be right here
    while (said >> word) {
      const size_t colon = word.find(':');
      const size_t from = std::stoul(word.substr(colon + 1));
      reads.froms.push_back(from);
      reads.by_client[std::stoi(word.substr(0, colon))].push_back(from);
    }
    std::sort(reads.froms.begin(), reads.froms.end());
    return reads;
  }
  // A source file of `length` bytes on HOSTB, an old destination on HOSTA;
  // the copy order of it in pieces of 100000 bytes.
  std::string Prepare(size_t length) {
    source_ = net_->Root(1) + "/remote.bin";
    destination_ = net_->Root(0) + "/local.bin";
    content_.assign(length, '\0');
    for (size_t i = 0; i < length; ++i) content_[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(source_, std::ios::binary | std::ios::trunc) << content_;
    std::ofstream(destination_, std::ios::trunc) << "old";
    return "copy <Copy><HOST>HOSTB</HOST><SOURCE>" + source_ + "</SOURCE><DESTINATION>" +
           destination_ + "</DESTINATION><BUFFER>100000</BUFFER></Copy>";
  }
  std::string source_, destination_, content_;

  std::unique_ptr<TestNetwork> net_;
  zyl::test::ChildProcess endpoint_, caller_;
};

TEST_F(RemoteEndpointHostsTest, ACommandReachesTheEndpointOfTheOtherComputer) {
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"<GetStateOfProjectManager><Receiver>HOSTB</Receiver></GetStateOfProjectManager>",
       "7 "
       "<Done><GetStateOfProjectManager><Receiver>HOSTB</Receiver></GetStateOfProjectManager></"
       "Done>"},
      {"<Ping><HOST>hostb</HOST></Ping>", "7 <Done><Ping><HOST>hostb</HOST></Ping></Done>"},
      // Started on a worker of its own: no answer to wait for.
      {"<Ping><Receiver>HOSTB</Receiver><ASYNCHRON>YES</ASYNCHRON></Ping>", "0 "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Ask(std::string("command ") + c.command, "reply "), c.answer) << c.command;
}

// The reads of the copy: the two pieces after the one waited for are asked
// for on further connections; the short answer at 200000 drops the reads
// of 300000 and 400000 asked for ahead of it, and the copy goes on from
// 250000.
TEST_F(RemoteEndpointHostsTest, AFileOfTheOtherComputerIsCopiedInPieces) {
  const std::string order = Prepare(250000);
  EXPECT_EQ(Ask(order, "copied "), "0 10:0 11:100000 11:200000 11:250000 11:250000 12:250000");
  EXPECT_EQ(ReadAll(destination_), content_);
  const Reads reads = EndpointReads();
  EXPECT_EQ(reads.froms, (std::vector<size_t>{0, 100000, 200000, 250000, 300000, 400000}));
  EXPECT_EQ(reads.by_client.size(), 3u) << "three connections";
}

// The answer of one piece waits on HOSTB until a later one has been
// answered on another connection, at most 2 s (the endpoint's handlers run
// one at a time, so a later read overtakes it only when it came first): the
// file still arrives in order, and each connection's reads came in the
// order they were asked.
TEST_F(RemoteEndpointHostsTest, APieceAnsweredLateIsStillWrittenInItsPlace) {
  const std::string order = Prepare(500000);
  ASSERT_EQ(Ask(endpoint_, "hold 200000", ""), "holding");
  EXPECT_EQ(Ask(order, "copied "),
            "0 10:0 11:100000 11:200000 11:300000 11:400000 11:500000 11:500000 12:500000");
  EXPECT_EQ(ReadAll(destination_), content_);
  const Reads reads = EndpointReads();
  EXPECT_EQ(reads.froms,
            (std::vector<size_t>{0, 100000, 200000, 300000, 400000, 500000, 600000, 700000}));
  EXPECT_EQ(reads.by_client.size(), 3u);
  for (const auto& [client, froms] : reads.by_client)
    EXPECT_TRUE(std::is_sorted(froms.begin(), froms.end())) << "client " << client << ": " << reads.said;
}

}  // namespace
