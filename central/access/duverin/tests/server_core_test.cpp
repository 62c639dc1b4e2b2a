// The server core with the test in the central communication server's
// place: the service sink's connect, disconnect and rundown, client calls
// and their answers over a channel pair, server requests and their answers,
// the synchronous call record, and a client that stops taking messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "central/access/channel/ipc_ring.h"
#include "central/access/rpc_server/rpc_server_service.h"
#include "central/access/rpc_server/server_data_channel.h"
#include "central/access/rpc_server/server_send_thread.h"
#include "central/access/rpc_server/sync_call_record.h"
#include "central/access/tests/server_channel_peer.h"
#include "commlib/compressed_buffer.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/process.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kServerStub = 7;
constexpr uint16_t kClient = 5;
constexpr uint16_t kConnect = 1;
const WCHAR* const kUuid = u"6c1f4a2e-3b5d-4e6f-8a9b-0c1d2e3f4a5b";

void* TestAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void TestFree(void* block) { std::free(block); }

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

void SetServerDword(const WCHAR* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Server", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

// The application behind a CAL service: records the events, answers every
// call with "echo:" and the body, counts the caller header's first word up.
struct App {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<uint16_t, uint16_t>> events;  // (kind, client)
  std::vector<std::string> bodies;
  HRESULT connect_result = S_OK;
  HRESULT data_result = S_OK;
  bool answer_empty = false;
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  // When set, makes the answer in place of "echo:" and the body.
  std::function<std::string(const std::string& body)> reply;

  static HRESULT Handler(uint16_t client, void*, HandlerRecord* record) {
    auto* app = reinterpret_cast<App*>(record->Context);
    if (record->Kind == CS_S_DATA) {
      app->holding = true;
      while (app->hold.load()) std::this_thread::sleep_for(1ms);
      std::string body;
      if (record->DataHolder)
        body.assign(reinterpret_cast<char*>(record->DataHolder->Data), record->DataHolder->Length);
      if (record->HeaderHolder && *record->HeaderHolder) (*record->HeaderHolder)->Application0 += 1;
      if (record->ResultHolder && *record->ResultHolder && !app->answer_empty) {
        std::string answer = app->reply ? app->reply(body) : "echo:" + body;
        ResultBlock* block = *record->ResultHolder;
        block->Data = static_cast<BYTE*>(TestAlloc(static_cast<uint32_t>(answer.size())));
        std::memcpy(block->Data, answer.data(), answer.size());
        block->Length = static_cast<uint32_t>(answer.size());
      }
      std::lock_guard<std::mutex> lock(app->mu);
      app->bodies.push_back(body);
      app->events.push_back({record->Kind, client});
      app->changed.notify_all();
      return app->data_result;
    }
    std::lock_guard<std::mutex> lock(app->mu);
    app->events.push_back({record->Kind, client});
    app->changed.notify_all();
    return record->Kind == CS_CONNECT ? app->connect_result : S_OK;
  }
  size_t Count(uint16_t kind) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (auto& e : events) n += e.first == kind;
    return n;
  }
};

class ServerCoreTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    service_ = new CServRPC(kServiceKindCal, kUuid, nullptr, nullptr, &TestAlloc, &TestFree);
    service_->AddRef();
    service_->SetCALHandler(&App::Handler, reinterpret_cast<ULONG_PTR>(&app_));
    service_->SetID(kServerStub);
  }
  void TearDown() override {
    peer_.Close();
    service_->CommunicationToServer(0);
    service_->Release();
    ASSERT_TRUE(zyl::test::WaitUntil([] { return CServDataRPC::ComObjects() == 0; }, 10s));
    InstanceTest::TearDown();
  }
  HRESULT Connect(uint16_t client = kClient) {
    IHarbekDataNotify* out = reinterpret_cast<IHarbekDataNotify*>(1);
    BSTR name = SysAllocString(u"client");
    BSTR address = SysAllocString(u"HOSTA");
    HRESULT hr = service_->OnClientConnect(client, kServerStub, kConnect, name, address, &out);
    SysFreeString(name);
    SysFreeString(address);
    if (service_->IsReady()) { EXPECT_EQ(out, nullptr); }
    return hr;
  }
  void ConnectWithPeer() {
    ASSERT_EQ(service_->CommunicationToServer(1), S_OK);
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_EQ(peer_.OpenRemote(GetCurrentProcessId(), kServerStub, kClient, kConnect), S_OK);
  }
  // A server request to the client with a waiting record.
  CSyncEvent* Request(uint16_t send_id, uint8_t** block, uint32_t* length,
                      uint16_t client = kClient) {
    SendRequest* request = NewSendRequest("ping", 4);
    request->Address = 0xFFFF0000u | client;
    request->Kind = 5;
    request->Compress = 1;
    request->SendId = send_id;
    auto* record = new CSyncEvent(0, client, send_id);
    record->AddRef();
    record->SetOutCells(block, length, nullptr);
    HRESULT hr = service_->SendData(request, record);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) FreeSendRequest(request);
    return record;
  }

  App app_;
  CServRPC* service_ = nullptr;
  ServerChannelPeer peer_;
};

TEST_F(ServerCoreTest, ConnectBeforeTheServiceIsOpenIsRefusedWithoutTouchingOut) {
  IHarbekDataNotify* out = reinterpret_cast<IHarbekDataNotify*>(1);
  EXPECT_EQ(service_->OnClientConnect(kClient, kServerStub, kConnect, nullptr, nullptr, &out),
            E_FAIL);
  EXPECT_EQ(out, reinterpret_cast<IHarbekDataNotify*>(1));
  EXPECT_EQ(app_.Count(CS_CONNECT), 0u);
  EXPECT_EQ(service_->GetServDataRPC(kClient), nullptr);
}

TEST_F(ServerCoreTest, SynchronousCallsWithAndWithoutCallerHeader) {
  ConnectWithPeer();
  ASSERT_EQ(app_.Count(CS_CONNECT), 1u);
  struct Case {
    const char* name;
    bool with_header;
    uint16_t mode;
  } cases[] = {{"plain, no header", false, kRpcTelegramPlain},
               {"compressed, no header", false, kRpcTelegramCompressed},
               {"plain, header", true, kRpcTelegramPlain},
               {"compressed, header", true, kRpcTelegramCompressed}};
  uint16_t send_id = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallerHeader header{};
    header.Application0 = 41;
    header.Application3 = 9;
    std::string body(300, 'x');
    ASSERT_EQ(
        peer_.Write(kClient, 4, ++send_id, Bytes(body), c.with_header ? &header : nullptr, c.mode),
        S_OK);
    auto answer = peer_.Next(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.KindWord, 4u);
    EXPECT_EQ(answer->header.HighWord, send_id);
    EXPECT_EQ(answer->header.LowWord, kRpcTelegramCompressed);  // a long answer is packed
    EXPECT_EQ(answer->header.AddressWord, (uint32_t{kServerStub} << 16) | kClient);
    EXPECT_EQ(answer->header.FlagWord, 1u);
    EXPECT_EQ(Text(answer->body), "echo:" + body);
    if (c.with_header) {
      EXPECT_EQ(answer->caller.Application0, 42u);  // the handler's change travels back
      EXPECT_EQ(answer->caller.Application3, 9u);
    } else {
      EXPECT_EQ(answer->caller.Result, S_OK);
    }
  }
}

TEST_F(ServerCoreTest, ShortAnswersTravelPlainLongOnesPacked) {
  // The answer is "echo:" and the body: 5 bytes longer than the call.
  ConnectWithPeer();
  struct Case {
    const char* name;
    size_t answer_length;
    uint16_t mode;
  } cases[] = {{"tiny", 6, kRpcTelegramPlain},
               {"64 bytes", 64, kRpcTelegramPlain},
               {"just under the threshold", kAutoZlibFrom - 1, kRpcTelegramPlain},
               {"at the threshold", kAutoZlibFrom, kRpcTelegramCompressed},
               {"4 KiB", 4096, kRpcTelegramCompressed}};
  uint16_t send_id = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.answer_length - 5, 'y');
    ASSERT_EQ(peer_.Write(kClient, 4, ++send_id, Bytes(body), nullptr, kRpcTelegramCompressed),
              S_OK);
    auto answer = peer_.Next(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.HighWord, send_id);
    EXPECT_EQ(answer->header.LowWord, c.mode);
    // Plain: the telegram is the caller header and the answer itself.
    if (c.mode == kRpcTelegramPlain)
      EXPECT_EQ(answer->telegram.size(), kRpcCallerHeaderSize + c.answer_length);
    else
      EXPECT_LT(answer->telegram.size(), kRpcCallerHeaderSize + c.answer_length);
    EXPECT_EQ(Text(answer->body), "echo:" + body);
    EXPECT_EQ(answer->caller.Result, S_OK);
  }
}

// An answer is packed straight from the handler's block when the channel
// takes it at once; one that must wait (longer than the channel holds) is
// copied before the handler's block goes. Both arrive whole.
TEST_F(ServerCoreTest, AnswersWrittenAtOnceAndAnswersThatWaitArriveWhole) {
  ConnectWithPeer();
  struct Case {
    const char* name;
    size_t length;
  } cases[] = {{"64 KiB, written at once", 64u << 10}, {"1 MiB, more than the channel holds", 1u << 20}};
  uint16_t send_id = 0x60;
  uint32_t x = 2463534242u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes that do not shrink, so that the telegram keeps the length.
    std::string body(c.length, '\0');
    for (char& b : body) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<char>(x);
    }
    ASSERT_EQ(peer_.Write(kClient, 4, ++send_id, Bytes(body), nullptr, kRpcTelegramCompressed),
              S_OK);
    auto answer = peer_.Next(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.HighWord, send_id);
    EXPECT_TRUE(Text(answer->body) == "echo:" + body);
  }
}

TEST_F(ServerCoreTest, HeaderOnlyCallAndEmptyAnswerCarryTheResult) {
  ConnectWithPeer();
  app_.answer_empty = true;
  CallerHeader header{};
  ASSERT_EQ(peer_.Write(kClient, 4, 3, {}, &header), S_OK);
  auto answer = peer_.Next(10s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(answer->caller.Application0, 1u);
  std::lock_guard<std::mutex> lock(app_.mu);
  ASSERT_EQ(app_.bodies.size(), 1u);
  EXPECT_EQ(app_.bodies[0], "");  // no body reached the handler
}

TEST_F(ServerCoreTest, RefusedCallsAreAnsweredWithFailure) {
  ConnectWithPeer();
  struct Case {
    const char* name;
    uint32_t address;
    std::vector<uint8_t> telegram;
    uint16_t mode;
  } cases[] = {
      {"another client's stub id", 0xFFFF0000u | 9, Bytes("hello"), kRpcTelegramPlain},
      {"a compressed body that does not unpack", 0xFFFF0000u | kClient, Bytes("garbage-bytes"),
       kRpcTelegramCompressed},
  };
  uint16_t send_id = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(peer_.WriteRaw(c.address, 4, ++send_id, c.mode, 0, c.telegram), S_OK);
    auto answer = peer_.Next(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.HighWord, send_id);
    EXPECT_EQ(answer->caller.Result, E_FAIL);
    EXPECT_TRUE(answer->body.empty());
  }
  EXPECT_EQ(app_.Count(CS_S_DATA), 0u);
}

TEST_F(ServerCoreTest, HandlerFailureAnswersItsResultWithoutBody) {
  ConnectWithPeer();
  app_.data_result = E_ACCESSDENIED;
  ASSERT_EQ(peer_.Write(kClient, 4, 8, Bytes("x")), S_OK);
  auto answer = peer_.Next(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->caller.Result, E_ACCESSDENIED);
  EXPECT_TRUE(answer->body.empty());
}

TEST_F(ServerCoreTest, AsynchronousMessagesReachTheHandlerWithoutAnswer) {
  ConnectWithPeer();
  ASSERT_EQ(peer_.Write(kClient, 6, 1, Bytes("one-way")), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return app_.Count(CS_S_DATA) == 1; }, 10s));
  EXPECT_FALSE(peer_.Next(200ms));
}

TEST_F(ServerCoreTest, ServerRequestIsAnsweredByTheClient) {
  ConnectWithPeer();
  uint8_t* block = nullptr;
  uint32_t length = 0;
  CSyncEvent* record = Request(0x77, &block, &length);
  auto request = peer_.Next(10s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header.KindWord, 5u);
  EXPECT_EQ(request->header.HighWord, 0x77);
  EXPECT_EQ(Text(request->body), "ping");
  ASSERT_EQ(peer_.Write(kClient, 5, 0x77, Bytes("pong"), nullptr, kRpcTelegramPlain), S_OK);
  ASSERT_EQ(record->Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(record->Result(), S_OK);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), length), "pong");
  TestFree(block);
  record->Release();
}

// The central server answers a request it cannot deliver with its own
// answer: address 0xFFFFFFFF, the request's words, the failure as 4 bytes.
TEST_F(ServerCoreTest, UndeliverableAnswerFailsTheRequestWithItsStatus) {
  ConnectWithPeer();
  uint16_t send_id = 0x80;
  for (HRESULT status : {E_FAIL, E_ACCESSDENIED, static_cast<HRESULT>(0x800706BAu)}) {
    SCOPED_TRACE(status);
    uint8_t* block = nullptr;
    uint32_t length = 0;
    CSyncEvent* record = Request(send_id, &block, &length);
    auto request = peer_.Next(10s);
    ASSERT_TRUE(request);
    std::vector<uint8_t> data(sizeof(status));
    std::memcpy(data.data(), &status, sizeof(status));
    ASSERT_EQ(peer_.WriteRaw(0xFFFFFFFFu, request->header.KindWord, request->header.HighWord,
                             request->header.LowWord, 0, data),
              S_OK);
    ASSERT_EQ(record->Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(record->Result(), status);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(length, 0u);
    CServDataRPC* channel = service_->GetServDataRPC(kClient);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->FindInList(send_id), nullptr);
    channel->Release();
    record->Release();
    ++send_id;
  }
  // The channel still carries answers of the client.
  uint8_t* block = nullptr;
  uint32_t length = 0;
  CSyncEvent* record = Request(send_id, &block, &length);
  ASSERT_TRUE(peer_.Next(10s));
  ASSERT_EQ(peer_.Write(kClient, 5, send_id, Bytes("pong"), nullptr, kRpcTelegramPlain), S_OK);
  ASSERT_EQ(record->Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(record->Result(), S_OK);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), length), "pong");
  TestFree(block);
  record->Release();
}

TEST_F(ServerCoreTest, AnswerAfterTheSenderGaveUpIsNotWritten) {
  ConnectWithPeer();
  uint8_t* block = nullptr;
  uint32_t length = 0;
  CSyncEvent* record = Request(0x78, &block, &length);
  ASSERT_TRUE(peer_.Next(10s));
  EXPECT_EQ(record->Cancel(), E_FAIL);
  ASSERT_EQ(peer_.Write(kClient, 5, 0x78, Bytes("late")), S_OK);
  CServDataRPC* channel = service_->GetServDataRPC(kClient);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        CSyncEvent* listed = channel->FindInList(0x78);
        if (listed) listed->Release();
        return listed == nullptr;
      },
      10s));
  channel->Release();
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(length, 0u);
  record->Release();
}

TEST_F(ServerCoreTest, DisconnectFailsPendingRequestsAtOnceAndClosesTheChannel) {
  ConnectWithPeer();
  uint8_t* block = nullptr;
  uint32_t length = 0;
  CSyncEvent* record = Request(0x90, &block, &length);
  ASSERT_TRUE(peer_.Next(10s));
  EXPECT_EQ(service_->OnClientDisconnect(kClient), S_OK);
  EXPECT_EQ(record->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(record->Result(), E_FAIL);
  EXPECT_EQ(app_.Count(CS_DISCONNECT), 1u);
  EXPECT_EQ(service_->GetServDataRPC(kClient), nullptr);
  SendRequest* later = NewSendRequest("x", 1);
  later->Address = kClient;
  EXPECT_EQ(service_->SendData(later, nullptr), E_FAIL);
  FreeSendRequest(later);
  EXPECT_EQ(service_->OnClientDisconnect(kClient), E_FAIL);  // not in the table any more
  EXPECT_EQ(service_->OnRundown(kClient), E_FAIL);
  record->Release();
}

TEST_F(ServerCoreTest, RundownReachesTheHandler) {
  ConnectWithPeer();
  EXPECT_EQ(service_->OnRundown(kClient), S_OK);
  EXPECT_EQ(app_.Count(CS_S_CLIENT_RUNDOWN), 1u);
}

TEST_F(ServerCoreTest, ApplicationRefusalLeavesNoChannel) {
  ASSERT_EQ(service_->CommunicationToServer(1), S_OK);
  app_.connect_result = E_ACCESSDENIED;
  EXPECT_EQ(Connect(), E_ACCESSDENIED);
  EXPECT_EQ(service_->GetServDataRPC(kClient), nullptr);
  app_.connect_result = S_FALSE;  // only S_OK accepts
  EXPECT_EQ(Connect(), E_FAIL);
  EXPECT_EQ(service_->GetServDataRPC(kClient), nullptr);
}

uint32_t RefusingConnect(uint16_t, HandlerRecord*) { return 0; }
uint32_t Accepting(uint16_t, HandlerRecord*) { return 1; }

TEST_F(ServerCoreTest, RpcServiceConnectProcedureRefusalIsHonoured) {
  auto* rpc = new CServRPC(kServiceKindRpc, kUuid, nullptr, nullptr, nullptr, nullptr);
  rpc->AddRef();
  EXPECT_EQ(rpc->SetHandler(4, &Accepting, 0), E_FAIL);
  EXPECT_EQ(rpc->SetCALHandler(&App::Handler, 0), E_FAIL);
  ASSERT_EQ(rpc->SetHandler(CS_S_DATA, &Accepting, 0), S_OK);
  ASSERT_EQ(rpc->SetHandler(CS_DISCONNECT, &Accepting, 0), S_OK);
  rpc->CommunicationToServer(1);
  IHarbekDataNotify* out = nullptr;
  EXPECT_EQ(rpc->OnClientConnect(kClient, kServerStub, kConnect, nullptr, nullptr, &out),
            E_FAIL);  // no connect proc
  ASSERT_EQ(rpc->SetHandler(CS_CONNECT, &RefusingConnect, 0), S_OK);
  EXPECT_EQ(rpc->OnClientConnect(kClient, kServerStub, kConnect, nullptr, nullptr, &out), E_FAIL);
  EXPECT_EQ(rpc->GetServDataRPC(kClient), nullptr);
  ASSERT_EQ(rpc->SetHandler(CS_CONNECT, &Accepting, 0), S_OK);
  EXPECT_EQ(rpc->OnClientConnect(kClient, kServerStub, kConnect, nullptr, nullptr, &out), S_OK);
  EXPECT_EQ(rpc->OnRundown(kClient), E_FAIL);  // no rundown procedure, channel closed all the same
  EXPECT_EQ(rpc->GetServDataRPC(kClient), nullptr);
  rpc->CommunicationToServer(0);
  rpc->Release();
}

TEST_F(ServerCoreTest, ServiceWithSecurityTextAcceptsNoClient) {
  auto* secured = new CServRPC(kServiceKindCal, kUuid, u"ep", u"ncacn_np:secret", nullptr, nullptr);
  secured->AddRef();
  secured->SetCALHandler(&App::Handler, reinterpret_cast<ULONG_PTR>(&app_));
  secured->CommunicationToServer(1);
  IHarbekDataNotify* out = nullptr;
  EXPECT_EQ(secured->OnClientConnect(kClient, kServerStub, kConnect, nullptr, nullptr, &out),
            E_ACCESSDENIED);
  EXPECT_EQ(app_.Count(CS_CONNECT), 0u);
  BSTR text = nullptr;
  EXPECT_EQ(secured->GetEndpoint(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"ep");
  SysFreeString(text);
  secured->CommunicationToServer(0);
  secured->Release();
}

TEST_F(ServerCoreTest, SinkAnswersWhatTheCentralServerAsks) {
  BSTR text = nullptr;
  EXPECT_EQ(service_->GetUuid(&text), S_OK);
  EXPECT_EQ(std::u16string(text), kUuid);
  SysFreeString(text);
  EXPECT_EQ(service_->GetEndpoint(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"");
  SysFreeString(text);
  EXPECT_EQ(service_->GetUuid(nullptr), E_FAIL);
  ULONG pid = 0;
  EXPECT_EQ(service_->GetApplicationPID(&pid), S_OK);
  EXPECT_EQ(pid, GetCurrentProcessId());
  ULONG n = 0;
  unsigned int a = 0, b = 0;
  EXPECT_EQ(service_->GetNumberOfProtocols(&n), E_FAIL);
  EXPECT_EQ(service_->GetCallConfig(&a, &b), E_FAIL);
  EXPECT_EQ(service_->GetWaitStatus(&a), E_FAIL);
  void* dispatch = nullptr;
  EXPECT_EQ(service_->QueryInterface(IID_IDispatch, &dispatch), E_NOINTERFACE);
  EXPECT_EQ(dispatch, nullptr);
  EXPECT_EQ(service_->QueryInterface(IID_IHarbekNotify, nullptr), E_POINTER);
}

TEST_F(ServerCoreTest, WithdrawnCallbacksAnswerCallsWithFailure) {
  ConnectWithPeer();
  CServDataRPC* channel = service_->GetServDataRPC(kClient);
  ASSERT_NE(channel, nullptr);
  channel->SetCallbackAllowed(0);
  EXPECT_FALSE(channel->ReceiveThreadRunning());
  ASSERT_EQ(peer_.Write(kClient, 4, 5, Bytes("late")), S_OK);
  auto answer = peer_.Next(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->caller.Result, E_FAIL);
  EXPECT_EQ(app_.Count(CS_S_DATA), 0u);
  channel->Release();
}

TEST_F(ServerCoreTest, ReusedSendIdCancelsTheOlderRecord) {
  ConnectWithPeer();
  uint8_t* b1 = nullptr;
  uint32_t l1 = 0;
  uint8_t* b2 = nullptr;
  uint32_t l2 = 0;
  CSyncEvent* first = Request(0x55, &b1, &l1);
  CSyncEvent* second = Request(0x55, &b2, &l2);
  EXPECT_TRUE(first->IsCanceled());
  ASSERT_TRUE(peer_.Next(10s));
  ASSERT_TRUE(peer_.Next(10s));
  ASSERT_EQ(peer_.Write(kClient, 5, 0x55, Bytes("two")), S_OK);
  ASSERT_EQ(second->Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(second->Result(), S_OK);
  EXPECT_EQ(b1, nullptr);
  TestFree(b2);
  first->Release();
  second->Release();
}

// A client that takes no messages holds the send thread for one bounded
// write once its channel is full; its later messages fail at once and other
// clients are served.
TEST_F(ServerCoreTest, StuckClientDoesNotStopOtherClients) {
  SetServerDword(u"ChannelWriteTimeOut", 300);
  ASSERT_EQ(service_->CommunicationToServer(1), S_OK);
  constexpr uint16_t kStuck = 11;
  ASSERT_EQ(Connect(kStuck), S_OK);  // nobody reads its channel
  ASSERT_EQ(Connect(kClient), S_OK);
  ASSERT_EQ(peer_.OpenRemote(GetCurrentProcessId(), kServerStub, kClient, kConnect), S_OK);
  // Each small request takes one block of the channel: the first
  // kIpcRingBlocks fill it, the next waits its bound, the rest fail at once.
  constexpr size_t kFits = kIpcRingBlocks, kCount = kFits + 6;
  std::vector<CSyncEvent*> stuck;
  std::vector<uint8_t*> blocks(kCount, nullptr);
  std::vector<uint32_t> lengths(kCount, 0);
  for (size_t i = 0; i < kCount; ++i)
    stuck.push_back(Request(static_cast<uint16_t>(0x100 + i), &blocks[i], &lengths[i], kStuck));
  uint8_t* block = nullptr;
  uint32_t length = 0;
  CSyncEvent* other = Request(0x200, &block, &length);
  auto request = peer_.Next(5s);  // far less than 6 bounded writes would take
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header.HighWord, 0x200);
  // Every stuck request that found the channel full has failed already:
  // none waits for its time-out.
  for (size_t i = kFits; i < kCount; ++i) {
    ASSERT_EQ(stuck[i]->Wait(5000), WAIT_OBJECT_0) << i;
    EXPECT_EQ(stuck[i]->Result(), E_FAIL);
  }
  // Those written into the channel wait for their answers.
  EXPECT_EQ(stuck[0]->Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  CServDataRPC* channel = service_->GetServDataRPC(kStuck);
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(channel->IsStuck());
  channel->Release();
  for (CSyncEvent* r : stuck) r->Release();
  other->Release();
}

// A client that reads late: the first messages go straight into its
// channel until it is full, the next ones wait in the send thread's queue,
// and those sent while the queue drains stay behind them.
TEST_F(ServerCoreTest, MessagesKeepTheirOrderWhileTheChannelFillsAndDrains) {
  ASSERT_EQ(service_->CommunicationToServer(1), S_OK);
  ASSERT_EQ(Connect(), S_OK);
  uint32_t seed = 3;
  std::vector<std::vector<uint8_t>> sent;
  const auto send = [&](uint16_t id) {
    // Hardly compressible: each message takes a block of the channel.
    std::vector<uint8_t> body(12000);
    for (uint8_t& b : body) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 24);
    }
    sent.push_back(body);
    SendRequest* request = NewSendRequest(body.data(), static_cast<uint32_t>(body.size()));
    request->Address = 0xFFFF0000u | kClient;
    request->Kind = 6;
    request->Compress = 0;
    request->SendId = id;
    const HRESULT hr = service_->SendData(request, nullptr);
    if (FAILED(hr)) FreeSendRequest(request);
    return hr;
  };
  for (uint16_t id = 1; id <= 48; ++id) ASSERT_EQ(send(id), S_OK) << id;
  ASSERT_EQ(peer_.OpenRemote(GetCurrentProcessId(), kServerStub, kClient, kConnect), S_OK);
  for (uint16_t id = 49; id <= 96; ++id) ASSERT_EQ(send(id), S_OK) << id;
  for (uint16_t id = 1; id <= 96; ++id) {
    auto message = peer_.Next(10s);
    ASSERT_TRUE(message) << id;
    ASSERT_EQ(message->header.HighWord, id);
    ASSERT_EQ(message->body, sent[id - 1]) << id;
  }
}

// The handler of a client's call may run on the thread that received the
// call; the channel goes on receiving on another thread once the handler
// waits: a handler that calls its client back synchronously (the client's
// answer comes over the same channel) completes and answers.
TEST_F(ServerCoreTest, AHandlerThatCallsItsClientBackSynchronouslyCompletes) {
  ConnectWithPeer();
  app_.reply = [this](const std::string& body) {
    uint8_t* block = nullptr;
    uint32_t length = 0;
    CSyncEvent* record = Request(0x90, &block, &length);
    std::string answer = "no answer";
    if (record->Wait(10000) == WAIT_OBJECT_0 && record->Result() == S_OK && block) {
      answer = body + ":" + std::string(reinterpret_cast<char*>(block), length);
    }
    TestFree(block);
    record->Release();
    return answer;
  };
  ASSERT_EQ(peer_.Write(kClient, 4, 0x31, Bytes("call")), S_OK);
  auto request = peer_.Next(10s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header.KindWord, 5u);
  EXPECT_EQ(request->header.HighWord, 0x90);
  ASSERT_EQ(peer_.Write(kClient, 5, 0x90, Bytes("called back"), nullptr, kRpcTelegramPlain), S_OK);
  auto answer = peer_.Next(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.HighWord, 0x31);
  EXPECT_EQ(Text(answer->body), "call:called back");
  app_.reply = nullptr;
}

// A handler that works long without waiting (here: it spins) holds up the
// calls behind it on its connection, as ever, and not the channel: the
// client's answer to a server request gets through meanwhile, and the calls
// that come meanwhile (more than the channel holds) wait behind the handler
// and are handled and answered in order once it returns.
TEST_F(ServerCoreTest, AHandlerThatWorksLongHoldsUpItsCallsOnlyNotTheChannel) {
  ConnectWithPeer();
  app_.hold = true;
  ASSERT_EQ(peer_.Write(kClient, 4, 1, Bytes("first")), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return app_.holding.load(); }, 10s));
  uint8_t* block = nullptr;
  uint32_t length = 0;
  CSyncEvent* record = Request(0x91, &block, &length);
  auto request = peer_.Next(10s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header.HighWord, 0x91);
  ASSERT_EQ(peer_.Write(kClient, 5, 0x91, Bytes("pong"), nullptr, kRpcTelegramPlain), S_OK);
  EXPECT_EQ(record->Wait(10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(record->Result(), S_OK);
  EXPECT_TRUE(app_.hold.load());  // the handler still runs
  TestFree(block);
  record->Release();

  constexpr uint16_t kBehind = 60;
  std::thread writer([&] {
    const std::vector<uint8_t> body(12000, 'b');
    for (uint16_t id = 2; id < 2 + kBehind; ++id) {
      std::vector<uint8_t> numbered = body;
      numbered[0] = static_cast<uint8_t>(id);
      EXPECT_EQ(peer_.Write(kClient, 4, id, numbered, nullptr, kRpcTelegramPlain), S_OK) << id;
    }
  });
  app_.hold = false;
  writer.join();
  for (uint16_t id = 1; id < 2 + kBehind; ++id) {
    auto answer = peer_.Next(10s);
    ASSERT_TRUE(answer) << id;
    ASSERT_EQ(answer->header.HighWord, id);
  }
  std::lock_guard<std::mutex> lock(app_.mu);
  ASSERT_EQ(app_.bodies.size(), size_t{1} + kBehind);
  for (uint16_t id = 2; id < 2 + kBehind; ++id)
    EXPECT_EQ(static_cast<uint8_t>(app_.bodies[id - 1][0]), id) << id;
}

// A handler that gives up its turn before it waits (in a wait of the
// platform), or before it works long without waiting, lets the client's
// next calls pass it: they reach the handler meanwhile on another thread,
// one at a time in the order they came, and are answered before it (but
// for the last one, which lets it go on).
struct TurnCase {
  const char* name;
  bool sleeps;  // else: works, looking at a flag, until the others are done
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class ServerCoreTurnTest : public ServerCoreTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(ServerCoreTurnTest, AHandlerThatGivesUpItsTurnLetsTheNextCallsPass) {
  ConnectWithPeer();
  constexpr uint16_t kLater = 24;
  constexpr uint16_t kLast = 1 + kLater;  // send id of the last later call
  HANDLE passed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> all_passed{false};
  std::atomic<int> later{0};
  std::atomic<bool> lent{false};
  std::atomic<bool> waited{false};
  app_.reply = [&](const std::string& body) -> std::string {
    if (body != "first") {
      if (++later == kLater) {
        all_passed = true;
        SetEvent(passed);
      }
      return "echo:" + body;
    }
    lent = CServDataRPC::LendHandlerTurn();
    if (GetParam().sleeps) {
      waited = WaitForSingleObject(passed, 15000) == WAIT_OBJECT_0;
    } else {
      const auto until = std::chrono::steady_clock::now() + 15s;
      while (!all_passed.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      waited = all_passed.load();
    }
    return "first done";
  };
  ASSERT_EQ(peer_.Write(kClient, 4, 1, Bytes("first")), S_OK);
  for (uint16_t id = 2; id <= kLast; ++id)
    ASSERT_EQ(peer_.Write(kClient, 4, id, Bytes("call " + std::to_string(id))), S_OK) << id;
  for (uint16_t id = 2; id < kLast; ++id) {
    auto answer = peer_.Next(20s);
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->header.HighWord, id);
  }
  std::vector<std::pair<uint16_t, std::string>> ends;
  for (int n = 0; n < 2; ++n) {
    auto answer = peer_.Next(20s);
    ASSERT_TRUE(answer) << n;
    ends.emplace_back(answer->header.HighWord, Text(answer->body));
  }
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends[0], std::make_pair(uint16_t{1}, std::string("first done")));
  EXPECT_EQ(ends[1], std::make_pair(kLast, "echo:call " + std::to_string(kLast)));
  EXPECT_TRUE(lent.load());
  EXPECT_TRUE(waited.load());
  {
    std::lock_guard<std::mutex> lock(app_.mu);
    std::vector<std::string> passing;
    for (const std::string& body : app_.bodies)
      if (body != "first") passing.push_back(body);
    ASSERT_EQ(passing.size(), size_t{kLater});
    for (uint16_t id = 2; id <= kLast; ++id) EXPECT_EQ(passing[id - 2], "call " + std::to_string(id)) << id;
  }
  app_.reply = nullptr;
  CloseHandle(passed);
}

INSTANTIATE_TEST_SUITE_P(Waits, ServerCoreTurnTest,
                         ::testing::Values(TurnCase{"Sleeps", true}, TurnCase{"Works", false}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

// A handler that keeps its turn holds the client's next call back until it
// returns, as ever, while the channel goes on receiving: the next call has
// come in (the client's answer to the handler's own request came after it
// and reached the handler) and is handled only after the handler.
TEST_F(ServerCoreTest, AHandlerThatKeepsItsTurnHoldsTheNextCallBack) {
  ConnectWithPeer();
  std::atomic<bool> answered{false};
  std::atomic<size_t> handled_meanwhile{99};
  app_.reply = [&](const std::string& body) -> std::string {
    if (body != "first") return "echo:" + body;
    uint8_t* block = nullptr;
    uint32_t length = 0;
    CSyncEvent* record = Request(0x92, &block, &length);
    answered = record->Wait(10000) == WAIT_OBJECT_0 && record->Result() == S_OK;
    {
      std::lock_guard<std::mutex> lock(app_.mu);
      handled_meanwhile = app_.bodies.size();
    }
    TestFree(block);
    record->Release();
    return "first done";
  };
  ASSERT_EQ(peer_.Write(kClient, 4, 1, Bytes("first")), S_OK);
  auto request = peer_.Next(10s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header.HighWord, 0x92);
  ASSERT_EQ(peer_.Write(kClient, 4, 2, Bytes("second")), S_OK);
  ASSERT_EQ(peer_.Write(kClient, 5, 0x92, Bytes("pong"), nullptr, kRpcTelegramPlain), S_OK);
  auto first = peer_.Next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.HighWord, 1);
  auto second = peer_.Next(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.HighWord, 2);
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(handled_meanwhile.load(), 0u);
  app_.reply = nullptr;
}

// A client's rundown while its handler, which gave up its turn, sleeps:
// the rundown reaches the application and is done at once; the handler
// returns later (its answer goes nowhere) and the channel is freed after
// it.
TEST_F(ServerCoreTest, ARundownDoesNotWaitForAHandlerThatGaveUpItsTurn) {
  ConnectWithPeer();
  HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> returned{false};
  app_.reply = [&](const std::string&) -> std::string {
    CServDataRPC::LendHandlerTurn();
    SetEvent(inside);
    WaitForSingleObject(go, 15000);
    returned = true;
    return "late";
  };
  ASSERT_EQ(peer_.Write(kClient, 4, 1, Bytes("first")), S_OK);
  ASSERT_EQ(WaitForSingleObject(inside, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  std::atomic<bool> done{false};
  std::thread rundown([&] {
    service_->OnRundown(kClient);
    done = true;
  });
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return done.load(); }, 10s));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(app_.Count(CS_S_CLIENT_RUNDOWN), 1u);
  // The channel lives on with its handler: the service and the channel.
  EXPECT_EQ(CServDataRPC::ComObjects(), 2);
  SetEvent(go);
  rundown.join();
  EXPECT_TRUE(zyl::test::WaitUntil([] { return CServDataRPC::ComObjects() == 1; }, 10s));
  EXPECT_TRUE(returned.load());
  app_.reply = nullptr;
  CloseHandle(inside);
  CloseHandle(go);
}

// The last reference of a channel can go on the send thread (a queued
// message outlived the channel's client table entry); the channel is freed
// there without the send thread waiting for itself, and the next channel
// gets a send thread of its own.
TEST_F(ServerCoreTest, LastReferenceOnTheSendThread) {
  SetServerDword(u"ChannelWriteTimeOut", 300);
  ASSERT_EQ(service_->CommunicationToServer(1), S_OK);
  ASSERT_EQ(Connect(), S_OK);  // nobody reads: the second write waits its bound
  for (uint16_t i = 0; i < 3; ++i) {
    SendRequest* request = NewSendRequest("queued", 6);
    request->Address = 0xFFFF0000u | kClient;
    request->Kind = 7;
    request->SendId = i;
    ASSERT_EQ(service_->SendData(request, nullptr), S_OK);
  }
  ASSERT_EQ(service_->OnClientDisconnect(kClient), S_OK);  // the table's reference goes
  ASSERT_TRUE(zyl::test::WaitUntil([] { return CServDataRPC::ComObjects() == 1; },
                                   10s));  // the service alone
  ASSERT_TRUE(zyl::test::WaitUntil([] { return !CServerSendThread::Running(); }, 10s));
  ConnectWithPeer();
  ASSERT_TRUE(CServerSendThread::Running());
  ASSERT_EQ(peer_.Write(kClient, 4, 1, Bytes("again")), S_OK);
  auto answer = peer_.Next(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Text(answer->body), "echo:again");
}

// Set only in the child below: its send thread is stopped by the late
// step of the exit, after the process's statics have been destroyed, as
// when the last channel goes on a thread that still runs at the exit.
bool g_stop_send_thread_late = false;

__attribute__((destructor)) void StopSendThreadAfterStatics() {
  if (!g_stop_send_thread_late) return;
  CServerSendThread::Stop();
  zyl::test::ChildSay(CServerSendThread::Running() ? "still running" : "stopped");
}

ZYL_CHILD(send_thread_past_statics) {
  CServerSendThread::Start();
  if (!CServerSendThread::Running()) return 2;
  g_stop_send_thread_late = true;
  return 0;
}

TEST(ServerSendThreadTest, AStopAfterTheProcessStaticsAreGoneEndsTheThread) {
  zyl::test::ChildProcess child = zyl::test::ChildProcess::Start("send_thread_past_statics");
  EXPECT_TRUE(child.WaitForLine("stopped", 30s));
  EXPECT_EQ(child.Wait(30s), 0);
}

TEST(SyncCallRecordTest, CompletionRunsOnceWithTheOwnerValues) {
  struct Seen {
    int calls = 0;
    ULONG_PTR owner = 0;
    uint32_t number = 0;
    uint32_t user = 0;
    HRESULT result = S_OK;
  };
  static Seen seen;
  seen = Seen{};
  auto* record = new CSyncEvent(0xABCDEF, 77, 3);
  record->AddRef();
  record->SetCompletion(
      [](ULONG_PTR owner, uint32_t number, uint32_t user, ULONG_PTR, HRESULT result) -> HRESULT {
        ++seen.calls;
        seen.owner = owner;
        seen.number = number;
        seen.user = user;
        seen.result = result;
        return S_OK;
      },
      9, 0);
  EXPECT_EQ(record->Set(E_FAIL), S_OK);
  EXPECT_EQ(record->Set(E_FAIL), E_FAIL);
  EXPECT_EQ(record->Cancel(), E_FAIL);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.owner, 0xABCDEFu);
  EXPECT_EQ(seen.number, 77u);
  EXPECT_EQ(seen.user, 9u);
  EXPECT_EQ(seen.result, E_FAIL);
  record->Release();
}

TEST(SyncCallRecordTest, SetTwiceSignalsAgainAndForgetsTheCells) {
  auto* record = new CSyncEvent(0, 0, 1);
  record->AddRef();
  uint8_t* block = nullptr;
  uint32_t length = 0;
  record->SetOutCells(&block, &length, nullptr);
  EXPECT_EQ(record->Set(S_OK), S_OK);
  EXPECT_EQ(record->Set(E_ABORT), S_OK);
  EXPECT_EQ(record->Result(), E_ABORT);
  EXPECT_EQ(record->Wait(0), WAIT_OBJECT_0);
  record->Lock();
  EXPECT_EQ(record->OutBlockLocked(), nullptr);
  record->Unlock();
  record->Release();
}

}  // namespace
