// Remote commands and remote file copies over the RPC transport, against a
// stand-in of the remote-call endpoint in a process of its own (the central
// communication of the test's instance carries the connection).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "central/access/brandock/tests/rpc_lib_road_support.h"
#include "monitor/quarrin/quarrin_exports.h"
#include "monitor/quarrin/remote_client.h"
#include "monitor/quarrin/remote_file.h"
#include "monitor/quarrin/tests/progress_recorder.h"
#include "monitor/quarrin/tests/remote_call_endpoint.h"
#include "monitor/quarrin/tests/test_text.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using quarrin::test::Narrow;
using quarrin::test::ReadAll;
using quarrin::test::Wide;
constexpr auto kWait = 30s;

ZYL_CHILD(quarrin_remote_call_endpoint) {
  quarrin::test::FakeRemoteCallEndpoint endpoint;
  endpoint.heard = [](const std::u16string& text) { zyl::test::ChildSay("heard " + Narrow(text)); };
  if (!endpoint.startServer(quarrin::kRemoteCallEndpoint, 1)) return 1;
  zyl::test::ChildSay("started");
  zyl::test::ChildHear(120s);
  endpoint.stopServer();
  // Threads of the RPC libraries may still be winding down (as the probe
  // server of the remoting tests ends).
  std::fflush(stdout);
  _exit(0);
}

class RemoteEndpointTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(programs_.Start(HARBEK_PROGRAM, CORVALE_PROGRAM), "");
    endpoint_ = zyl::test::ChildProcess::Start("quarrin_remote_call_endpoint");
    ASSERT_TRUE(endpoint_.WaitForLine("started", kWait));
    quarrin::test::ResetProgress();
  }
  void TearDown() override {
    // A command's worker still connecting once Corvale has stopped would
    // start it again, and it would outlive the test.
    EXPECT_TRUE(quarrin::CRemoteClient::WaitForAsyncCommands(30000));
    endpoint_.WriteLine("quit");
    EXPECT_EQ(endpoint_.Wait(kWait), 0);
    EXPECT_TRUE(programs_.Stop());
    InstanceTest::TearDown();
  }
  std::u16string Order(const std::string& source, const std::string& destination,
                       const char16_t* buffer) {
    return u"<Copy><HOST>localhost</HOST><SOURCE>" + Wide(source) + u"</SOURCE><DESTINATION>" +
           Wide(destination) + u"</DESTINATION><BUFFER>" + buffer + u"</BUFFER></Copy>";
  }
  rpc_lib_road::RoadPrograms programs_;
  zyl::test::ChildProcess endpoint_;
};

TEST_F(RemoteEndpointTest, ACommandReachesTheEndpointAndItsStatusComesBack) {
  BSTR reply = nullptr;
  EXPECT_EQ(
      RemoteCommand(
          u"<GetStateOfProjectManager><Receiver>localhost</Receiver></GetStateOfProjectManager>",
          &reply),
      7);
  EXPECT_EQ(Narrow(reply ? reply : u""),
            "<Done><GetStateOfProjectManager><Receiver>localhost</Receiver></"
            "GetStateOfProjectManager></Done>");
  SysFreeString(reply);
  reply = nullptr;
  EXPECT_EQ(
      RemoteCommand(u"<X><Receiver>localhost</Receiver><ASYNCHRON>YES</ASYNCHRON></X>", &reply),
      S_OK);
  EXPECT_EQ(reply, nullptr);
  // The asynchronous command reaches the endpoint all the same, and its
  // worker ends.
  EXPECT_TRUE(endpoint_.WaitForLine(
      "heard <X><Receiver>localhost</Receiver><ASYNCHRON>YES</ASYNCHRON></X>", kWait));
  EXPECT_TRUE(quarrin::CRemoteClient::WaitForAsyncCommands(30000));
}

TEST_F(RemoteEndpointTest, AFileIsCopiedInPiecesUntilAnEmptyAnswer) {
  const std::string source = root() + "/remote.bin", destination = root() + "/local.bin";
  std::string content;
  for (int i = 0; i < 2000; ++i) content += static_cast<char>(i * 7);
  std::ofstream(source, std::ios::binary) << content;
  ASSERT_EQ(RemoteCopyFile(Order(source, destination, u"1000").c_str(), &quarrin::test::Record),
            S_OK);
  EXPECT_EQ(ReadAll(destination), content);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {10, 0}, {11, 1000}, {11, 2000}, {11, 2000}, {12, 2000}};
  EXPECT_EQ(quarrin::test::Calls(), expected);
  // A larger file in the default pieces.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i);
  std::ofstream(source, std::ios::binary | std::ios::trunc) << big;
  ASSERT_EQ(RemoteCopyFile(Order(source, destination, u"0").c_str(), nullptr), S_OK);
  EXPECT_EQ(ReadAll(destination), big);
}

TEST_F(RemoteEndpointTest, ABrokenCopyKeepsTheOldDestination) {
  const std::string source = root() + "/remote.bin", destination = root() + "/local.bin";
  std::ofstream(source, std::ios::binary) << std::string(5000, 'r');
  std::ofstream(destination) << "old";
  quarrin::test::BreakAt() = 11;
  EXPECT_EQ(RemoteCopyFile(Order(source, destination, u"1000").c_str(), &quarrin::test::Record),
            E_UNEXPECTED);
  EXPECT_EQ(quarrin::test::Calls(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{10, 0}, {11, 1000}}))
      << "broken at the first piece";
  EXPECT_EQ(ReadAll(destination), "old");
  EXPECT_EQ(zyl::test::DirectoryNames(root()).count("local.bin"), 1u);
}

}  // namespace
