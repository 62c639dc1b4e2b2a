// The client wrapper over a stand-in client library: loading and binding,
// the retry settings, sends with their descriptor, and the reconnection that
// follows a lost connection or a failed send.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "redundancy/rpc/rpc_client_dll.h"
#include "redundancy/rpc/tests/received_messages.h"
#include "redundancy/rpc/tests/fake_brandock.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
// Well above the 5 s the connect thread pauses before an attempt, so a slow machine does not fail
// the waits.
constexpr auto kWait = 30s;

// Must run before the client is made: the tests read the settings from a client constructed
// afterwards.
void SetRetry(const WCHAR* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\RETRYPARAMS", name,
                            REG_DWORD, &value, sizeof(value)),
            ERROR_SUCCESS);
}

// Gives each test the full fake library, its control block and a collector for the callback.
// Clients are locals of the tests, so they are gone before TearDown frees the library they call
// into and before received_ is destroyed.
class RedundancyRpcClientTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    library_ = LoadLibraryW(FAKE_BRANDOCK_FULL);
    ASSERT_NE(library_, nullptr);
    auto control = reinterpret_cast<FakeBrandockControlFn>(
        GetProcAddress(library_, "FakeBrandock_Control"));
    ASSERT_NE(control, nullptr);
    fake_ = control();
    // The control block lives as long as the library stays loaded, so counters and answers are set
    // anew for each test. The last_ fields and the registered procedures are not reset here.
    fake_->opens = fake_->connects = fake_->disconnects = fake_->streams = fake_->closes = 0;
    // Zero makes connects fail; a test that wants a connection stores an id first.
    fake_->next_connection = 0;
    fake_->streams_succeed = true;
    fake_->connects_hang = false;
  }
  void TearDown() override {
    FreeLibrary(library_);
    InstanceTest::TearDown();
  }
  std::unique_ptr<CRPCClientDLL> MakeClient() {
    auto client = std::make_unique<CRPCClientDLL>(library_, 1, u"PARTNER", 0, nullptr);
    client->SetCallback(&ReceivedMessages::Collect, &received_);
    return client;
  }
  // Raises a library event through the procedure the wrapper registered.
  int Raise(uint16_t event, uint32_t connection) {
    HandlerRecord record{};
    record.Kind = event;
    // The lock stays held while the procedure runs, so the procedure must not call, on this
    // thread, a fake function that takes it, such as RPCCLIENT_InstanceConnectEx. A result of -1
    // means that no procedure is registered for the event.
    std::lock_guard<std::mutex> hold(fake_->lock);
    record.Context = reinterpret_cast<ULONG_PTR>(fake_->contexts[event]);
    return fake_->procedures[event] ? fake_->procedures[event](connection, &record) : -1;
  }

  HMODULE library_ = nullptr;
  FakeBrandockControl* fake_ = nullptr;
  ReceivedMessages received_;
};

TEST_F(RedundancyRpcClientTest, RetrySettingsComeFromTheRegistryWithDefaultsForWhatIsMissing) {
  EXPECT_EQ(MakeClient()->send_retry(), 10u);
  EXPECT_EQ(MakeClient()->send_retry_wait(), 100u);
  SetRetry(u"SendRetry", 3);
  auto client = MakeClient();
  // Only SendRetry was written, so it changes from 10 to 3 while the wait keeps its default of
  // 100.
  EXPECT_EQ(client->send_retry(), 3u);
  EXPECT_EQ(client->send_retry_wait(), 100u);
  // MakeClient passes no such text, so the value comes from the wrapper itself.
  EXPECT_EQ(client->interface_uuid(), u"2C004D2D-91DD-4A05-AE95-6AE69202445B");
}

TEST_F(RedundancyRpcClientTest, ConnectsWithTheApplicationNameAndSendsTheDescriptor) {
  fake_->next_connection = 5;
  auto client = MakeClient();
  ASSERT_TRUE(client->Connect());
  EXPECT_EQ(client->connection_id(), 5u);
  {
    // This scope ends before SendData, because the fake's send function takes the same mutex and
    // would block forever on a lock this thread still held.
    std::lock_guard<std::mutex> hold(fake_->lock);
    EXPECT_EQ(fake_->last_address, u"PARTNER");
    // With a start position of 0, rfind can match only at the beginning, so 0 means "starts with
    // REDUN_".
    EXPECT_EQ(fake_->last_application.rfind(u"REDUN_", 0), 0u);
    for (uint16_t event : {1, 2, 4, 6}) EXPECT_NE(fake_->procedures[event], nullptr) << event;
  }
  const std::string text = "32768>p?HOSTA";
  // The length is 13, the characters without a terminator; last_data is compared with exactly
  // these bytes.
  RPCDataRecord record{1, static_cast<DWORD>(text.size()), reinterpret_cast<const BYTE*>(text.data())};
  ASSERT_TRUE(client->SendData(&record, 5, 1));
  std::lock_guard<std::mutex> hold(fake_->lock);
  // The record's kind arrives in Application1 of the descriptor and the flag argument of SendData
  // in Application3.
  EXPECT_EQ(fake_->last_kind, 1u);
  EXPECT_EQ(fake_->last_flag, 1);
  EXPECT_EQ(fake_->last_data, text);
}

// Builds the record by hand, since Raise fills in neither a descriptor nor data.
TEST_F(RedundancyRpcClientTest, ReceivedDataCarriesTheKindOfItsDescriptor) {
  fake_->next_connection = 5;
  auto client = MakeClient();
  ASSERT_TRUE(client->Connect());
  CallerHeader descriptor;
  // Kind 3 is found only in the descriptor, so the "3:" expected below shows that the wrapper took
  // it from there.
  BuildDescriptor(3, 0, &descriptor);
  CallerHeader* header = &descriptor;
  char bytes[] = "\x00\x00\x03\x07";
  // The length is given as 4 because the data begins with zero bytes and the array also holds the
  // literal's terminator.
  ResultBlock block{4, reinterpret_cast<BYTE*>(bytes)};
  HandlerRecord record{};
  record.Kind = CS_C_DATA;
  record.HeaderHolder = &header;
  record.DataHolder = &block;
  {
    std::lock_guard<std::mutex> hold(fake_->lock);
    record.Context = reinterpret_cast<ULONG_PTR>(fake_->contexts[CS_C_DATA]);
    ASSERT_EQ(fake_->procedures[CS_C_DATA](5, &record), 1);
  }
  EXPECT_TRUE(received_.Has(std::string("3:") + std::string(bytes, 4)));
}

// SendRetry counts the tries themselves: 0 means no try at all, not one try without repeats.
TEST_F(RedundancyRpcClientTest, SendRetryZeroFailsWithoutCallingTheLibrary) {
  SetRetry(u"SendRetry", 0);
  fake_->next_connection = 5;
  auto client = MakeClient();
  ASSERT_TRUE(client->Connect());
  RPCDataRecord record{1, 1, reinterpret_cast<const BYTE*>("x")};
  EXPECT_FALSE(client->SendData(&record, 5, 1));
  EXPECT_EQ(fake_->streams.load(), 0);
}

TEST_F(RedundancyRpcClientTest, AMissingFunctionLeavesTheLibraryNotLoaded) {
  HMODULE partial = LoadLibraryW(FAKE_BRANDOCK_PARTIAL);
  ASSERT_NE(partial, nullptr);
  auto control = reinterpret_cast<FakeBrandockControlFn>(GetProcAddress(partial, "FakeBrandock_Control"));
  ASSERT_NE(control, nullptr);
  // The partial library has a control block of its own, apart from the one behind fake_.
  FakeBrandockControl* fake = control();
  // A connect would succeed if it were tried, so the failures below come from the binding alone.
  fake->next_connection = 5;
  {
    // The inner scope destroys the client before FreeLibrary takes away the code it was bound to.
    CRPCClientDLL client(partial, 1, u"PARTNER", 0, nullptr);
    EXPECT_FALSE(client.LoadFunctions());
    EXPECT_FALSE(client.Connect());
    RPCDataRecord record{1, 1, reinterpret_cast<const BYTE*>("x")};
    EXPECT_FALSE(client.SendData(&record, 5, 1));
    // One missing function keeps the wrapper from calling those that are there: not even an
    // instance is opened.
    EXPECT_EQ(fake->opens.load(), 0);
    EXPECT_EQ(fake->connects.load(), 0);
  }
  FreeLibrary(partial);
}

TEST_F(RedundancyRpcClientTest, ALostConnectionIsReportedAndReestablishedByTheConnectThread) {
  fake_->next_connection = 5;
  auto client = MakeClient();
  ASSERT_TRUE(client->Connect());
  // Stored before the loss is raised, so that the connect thread gets 6 and the new connection can
  // be told from the old 5.
  fake_->next_connection = 6;
  EXPECT_EQ(Raise(CS_DISCONNECT, 5), 1);
  EXPECT_TRUE(received_.Has("event 2"));
  EXPECT_FALSE(client->IsConnected());
  // While the thread runs, Connect answers at once without the library.
  const int connects = fake_->connects.load();
  EXPECT_FALSE(client->Connect());
  EXPECT_EQ(fake_->connects.load(), connects);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return received_.Has("event 1"); }, kWait));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->connection_id(), 6u);
  // An event of the connection given up before leaves the new one alone.
  EXPECT_EQ(Raise(CS_DISCONNECT, 5), 1);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(RedundancyRpcClientTest, AFailedSendDisconnectsAndReconnects) {
  // Keeps any pause between tries at 1 instead of the default 100.
  SetRetry(u"SendRetryWait", 1);
  fake_->next_connection = 5;
  auto client = MakeClient();
  ASSERT_TRUE(client->Connect());
  fake_->streams_succeed = false;
  RPCDataRecord record{1, 1, reinterpret_cast<const BYTE*>("x")};
  EXPECT_FALSE(client->SendData(&record, 5, 0));
  // One call only, although SendRetry stands at its default of 10.
  EXPECT_EQ(fake_->streams.load(), 1);
  EXPECT_EQ(fake_->disconnects.load(), 1);
  fake_->streams_succeed = true;
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return received_.Has("event 1"); }, kWait));
  // The id is asked from the client again, as the reconnection may have changed it.
  EXPECT_TRUE(client->SendData(&record, client->connection_id(), 0));
}

TEST_F(RedundancyRpcClientTest, DestroyingTheClientEndsItsConnectThreadAndClosesTheInstance) {
  auto client = MakeClient();
  EXPECT_FALSE(client->Connect());  // no server: the connect thread retries
  // Connect has already put the thread to work; asking for it again still answers TRUE.
  EXPECT_TRUE(client->CreateConnectThread());
  client.reset();
  // No wait is needed here: the thread ended within the destructor's bounded wait, so the instance
  // is closed when reset returns. The next test covers a thread that does not end in time.
  EXPECT_EQ(fake_->closes.load(), 1);
  EXPECT_FALSE(received_.Has("event 1"));
}

TEST_F(RedundancyRpcClientTest, AConnectThreadStuckInTheLibraryIsLeftSafelyByTheDestructor) {
  auto client = MakeClient();
  // Shortens the destructor's wait for the thread to 200 ms, which the hanging connect is sure to
  // outlast.
  client->set_thread_wait_ms(200);
  EXPECT_FALSE(client->Connect());  // no server: the connect thread takes over
  // The connect thread's attempt (after 5 s) hangs in the library.
  fake_->connects_hang = true;
  // Set after connects_hang: in the other order, an attempt between the two lines could connect
  // with 9 and never hang.
  fake_->next_connection = 9;
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return fake_->connects_waiting.load() == 1; }, kWait));
  client.reset();  // returns after its bounded wait
  EXPECT_EQ(fake_->closes.load(), 0);  // the thread still holds the instance
  fake_->connects_hang = false;
  // The thread gives back the connection it got and closes the instance.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return fake_->closes.load() == 1; }, kWait));
  // The late connection 9 is given back once, and the callback hears nothing of it.
  EXPECT_EQ(fake_->disconnects.load(), 1);
  EXPECT_FALSE(received_.Has("event 1"));
}

}  // namespace
