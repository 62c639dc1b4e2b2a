// The RPC client connection object against the server's half of a local
// channel pair in the same process: answers of synchronous calls, send ids
// that displace older calls, the end of the connection with calls waiting
// or queued, a handler that closes its own connection, a server's request
// with and without caller header, a connection whose sending channel cannot
// open, and the object's own small rules.
#include "central/access/rpc_client/rpc_client_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/channel/ipc_object_names.h"
#include "common/registry_util.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kConnectId = 57345;

struct Received {
  uint32_t kind;
  uint16_t send_id;
  uint32_t flag;
  CallerHeader header;
  std::string payload;
};

HRESULT CountingCompletion(uint64_t, uint32_t user_value, uint64_t context, HRESULT result);

class RpcClientTest : public zyl::test::InstanceTest {
 public:
  void SetUp() override {
    InstanceTest::SetUp();
    pid_ = GetCurrentProcessId();
    abort_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    if (rpc_) {
      rpc_->Disconnect();
      rpc_->Release();
      rpc_ = nullptr;
    }
    server_receive_.Terminate();
    server_send_.Terminate();
    CloseHandle(abort_);
    InstanceTest::TearDown();
  }

  // An RPC-library-mode object in local mode, its channels open.
  void Open(bool start_server_receive = true) {
    rpc_ = new CClientRPC(nullptr, 0, 1, 3, u"localhost", nullptr, u"uuid", nullptr, nullptr);
    rpc_->AddRef();
    ASSERT_EQ(server_send_.InitializeLocal(pid_, pid_, kConnectId, QVE_IPC_SERVICE_TO_APP), S_OK);
    if (start_server_receive) {
      ASSERT_EQ(server_receive_.InitializeLocal(OnServerData, NoPrefix, this, pid_, pid_,
                                                kConnectId, QVE_IPC_APP_TO_SERVICE),
                S_OK);
    }
    rpc_->ActivateCallbacks();
    ASSERT_EQ(rpc_->SetLocalIDs(pid_, kConnectId), S_OK);
    ASSERT_EQ(rpc_->OnConnect(1), E_FAIL);  // no connect handler registered
    ASSERT_EQ(rpc_->IsConnected(1000), 0u);
  }

  static uint16_t NoPrefix(void*) { return 0; }
  static HRESULT OnServerData(void* context, IpcBlockHeader* header, uint8_t* buffer,
                              uint32_t length, uint32_t* owned) {
    *owned = 1;
    auto* self = static_cast<RpcClientTest*>(context);
    Received message{header->KindWord, header->HighWord, header->FlagWord, {}, {}};
    CRPCTelegram telegram(header->LowWord);
    uint32_t payload_length = 0;
    BYTE* payload = nullptr;
    telegram.Unpack(buffer, length, header->FlagWord, reinterpret_cast<BYTE*>(&message.header),
                    &payload_length, &payload);
    message.payload.assign(reinterpret_cast<char*>(payload), payload_length);
    CRPCTelegram::FreeBuffer(payload);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->received_.push_back(message);
    self->changed_.notify_all();
    return S_OK;
  }

  bool NextReceived(Received* out) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, 10s, [&] { return !received_.empty(); })) return false;
    *out = received_.front();
    received_.pop_front();
    return true;
  }

  HRESULT ServerSend(uint32_t kind, uint16_t send_id, const std::string& payload,
                     const CallerHeader* header = nullptr, uint16_t mode = kRpcTelegramCompressed) {
    CRPCTelegram telegram(mode);
    uint32_t length = 0;
    BYTE* block = nullptr;
    HRESULT hr = telegram.PackToBuffer(reinterpret_cast<const BYTE*>(payload.data()),
                                       static_cast<uint32_t>(payload.size()), header ? 1 : 0,
                                       reinterpret_cast<const BYTE*>(header), &length, &block);
    if (SUCCEEDED(hr)) {
      hr = server_send_.Send(abort_, 0xFFFF0000u | kConnectId, telegram.mode(), send_id, kind,
                             header ? 1 : 0, block, length);
    }
    CRPCTelegram::FreeBuffer(block);
    return hr;
  }

  ClientSendRequest* Request(uint32_t kind, uint16_t send_id, const std::string& payload) {
    return NewClientSendRequest(1, kind, 1, payload.data(), static_cast<uint32_t>(payload.size()),
                                send_id);
  }

  uint32_t pid_ = 0;
  HANDLE abort_ = nullptr;
  CClientRPC* rpc_ = nullptr;
  CQvEIPCSend server_send_;
  CQvEIPCReceive server_receive_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Received> received_;
  std::deque<std::pair<uint32_t, HRESULT>> completions_;
};

HRESULT CountingCompletion(uint64_t, uint32_t user_value, uint64_t context, HRESULT result) {
  auto* self = reinterpret_cast<RpcClientTest*>(context);
  std::lock_guard<std::mutex> guard(self->lock_);
  self->completions_.emplace_back(user_value, result);
  self->changed_.notify_all();
  return S_OK;
}

TEST_F(RpcClientTest, AnswerOfASynchronousCallReachesTheWaitingCaller) {
  Open();
  auto* record = new CClientSyncEvent(0, 21);
  record->AddRef();
  BYTE* data = nullptr;
  uint32_t length = 0;
  CallerHeader header{};
  record->SetTargets(&data, &length, reinterpret_cast<uint8_t*>(&header));
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 21, "question"), record), S_OK);
  Received message;
  ASSERT_TRUE(NextReceived(&message));
  EXPECT_EQ(message.kind, 4u);
  EXPECT_EQ(message.send_id, 21);
  EXPECT_EQ(message.payload, "question");

  CallerHeader answer_header{};
  answer_header.Result = 0x1234;
  ASSERT_EQ(ServerSend(4, 21, "answer", &answer_header), S_OK);
  ASSERT_EQ(WaitForSingleObject(record->GetEvent(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(record->GetResult(), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "answer");
  EXPECT_EQ(header.Result, 0x1234);
  EXPECT_EQ(rpc_->PendingCount(), 0u);
  rpc_->ReleaseBlock(data);
  record->Release();
}

TEST_F(RpcClientTest, LateAnswerOfAGivenUpCallDoesNotWakeTheNextCallOfTheThread) {
  Open();
  Received message;
  // The first call gets no answer in time; its caller gives up.
  auto* first = new CClientSyncEvent(0, 70);
  first->AddRef();
  BYTE* first_data = nullptr;
  uint32_t first_length = 0;
  first->SetTargets(&first_data, &first_length, nullptr);
  const HANDLE event = first->BindCallerEvent();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 70, "first"), first), S_OK);
  ASSERT_TRUE(NextReceived(&message));
  ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  first->Cancel();

  // The thread's next call waits on the same event.
  auto* second = new CClientSyncEvent(0, 71);
  second->AddRef();
  BYTE* data = nullptr;
  uint32_t length = 0;
  second->SetTargets(&data, &length, nullptr);
  ASSERT_EQ(second->BindCallerEvent(), event);
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 71, "second"), second), S_OK);
  ASSERT_TRUE(NextReceived(&message));

  // The first call's answer arrives now. A call with a completion answered
  // right behind it shows when the receiving thread has dealt with it.
  auto* fence = new CClientSyncEvent(0, 72);
  fence->SetCompletion(72, CountingCompletion, reinterpret_cast<uint64_t>(this));
  fence->AddRef();
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 72, "fence"), fence), S_OK);
  ASSERT_TRUE(NextReceived(&message));
  ASSERT_EQ(ServerSend(4, 70, "late answer"), S_OK);
  ASSERT_EQ(ServerSend(4, 72, "fence"), S_OK);
  {
    std::unique_lock<std::mutex> guard(lock_);
    ASSERT_TRUE(changed_.wait_for(guard, 10s, [&] { return completions_.size() == 1; }));
  }
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(first_data, nullptr);
  EXPECT_EQ(first_length, 0u);

  // The second call's own answer (short, so plain) wakes it.
  ASSERT_EQ(ServerSend(4, 71, "second answer", nullptr, kRpcTelegramPlain), S_OK);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(second->GetResult(), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "second answer");
  rpc_->ReleaseBlock(data);
  first->Release();
  second->Release();
  fence->Release();
}

TEST_F(RpcClientTest, AnswerThatCameBeforeTheWaitStillWakesTheCaller) {
  // The caller's thread lends its event only after the answer is in.
  Open();
  auto* record = new CClientSyncEvent(0, 80);
  record->AddRef();
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 80, "quick"), record), S_OK);
  Received message;
  ASSERT_TRUE(NextReceived(&message));
  ASSERT_EQ(ServerSend(4, 80, "answer"), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return rpc_->PendingCount() == 0; }, 10s));
  ASSERT_EQ(WaitForSingleObject(record->BindCallerEvent(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(record->GetResult(), S_OK);
  record->Release();
}

TEST_F(RpcClientTest, NewerCallWithTheSameSendIdDisplacesTheOlder) {
  Open();
  auto* older = new CClientSyncEvent(0, 30);
  older->SetCompletion(1, CountingCompletion, reinterpret_cast<uint64_t>(this));
  older->AddRef();
  auto* newer = new CClientSyncEvent(0, 30);
  newer->SetCompletion(2, CountingCompletion, reinterpret_cast<uint64_t>(this));
  newer->AddRef();
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 30, "a"), older), S_OK);
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 30, "b"), newer), S_OK);
  Received message;
  ASSERT_TRUE(NextReceived(&message));
  ASSERT_TRUE(NextReceived(&message));
  ASSERT_EQ(ServerSend(4, 30, "answer"), S_OK);
  std::unique_lock<std::mutex> guard(lock_);
  ASSERT_TRUE(changed_.wait_for(guard, 10s, [&] { return completions_.size() == 2; }));
  EXPECT_EQ(completions_[0], std::make_pair(1u, E_FAIL));
  EXPECT_EQ(completions_[1], std::make_pair(2u, S_OK));
  guard.unlock();
  older->Release();
  newer->Release();
}

TEST_F(RpcClientTest, EndOfTheConnectionWakesWaitingCallsBeforeTheHandlerRuns) {
  Open();
  CClientSyncEvent* records[2];
  for (uint16_t i = 0; i < 2; ++i) {
    records[i] = new CClientSyncEvent(0, static_cast<uint16_t>(40 + i));
    records[i]->AddRef();
    ASSERT_EQ(rpc_->SendDataToServer(Request(4, static_cast<uint16_t>(40 + i), "x"), records[i]),
              S_OK);
  }
  static CClientSyncEvent** seen_records = records;
  static bool both_done_in_handler = false;
  both_done_in_handler = false;
  ASSERT_EQ(rpc_->SetHandlerProc(
                CS_DISCONNECT,
                [](uint32_t, HandlerRecord* record) -> int {
                  both_done_in_handler =
                      record->Kind == CS_DISCONNECT && !record->HeaderHolder &&
                      !record->ResultHolder && !record->DataHolder &&
                      WaitForSingleObject(seen_records[0]->GetEvent(), 0) == WAIT_OBJECT_0 &&
                      WaitForSingleObject(seen_records[1]->GetEvent(), 0) == WAIT_OBJECT_0;
                  return 1;
                },
                0),
            S_OK);
  EXPECT_EQ(rpc_->OnDisconnect(), S_OK);
  EXPECT_TRUE(both_done_in_handler);
  for (CClientSyncEvent* record : records) {
    EXPECT_EQ(record->GetResult(), E_FAIL);
    record->Release();
  }
  EXPECT_EQ(rpc_->PendingCount(), 0u);
  ClientSendRequest* request = Request(4, 50, "x");
  EXPECT_EQ(rpc_->SendDataToServer(request, nullptr), E_FAIL);
  FreeClientSendRequest(request);
}

TEST_F(RpcClientTest, QueuedCompletionCallEndsOnceWhenTheConnectionCloses) {
  // Nobody reads the server's end: the first message fills the channel,
  // the second blocks the send thread, the third waits in the queue.
  Open(false);
  for (uint16_t id = 60; id < 63; ++id) {
    auto* record = new CClientSyncEvent(0, id);
    record->SetCompletion(id, CountingCompletion, reinterpret_cast<uint64_t>(this));
    record->AddRef();
    ASSERT_EQ(rpc_->SendDataToServer(Request(4, id, std::string(20000, 'q')), record), S_OK);
    record->Release();
  }
  ASSERT_EQ(rpc_->Disconnect(), S_OK);
  std::unique_lock<std::mutex> guard(lock_);
  ASSERT_TRUE(changed_.wait_for(guard, 10s, [&] { return completions_.size() >= 3; }));
  guard.unlock();
  std::map<uint32_t, int> calls;
  for (const auto& [id, result] : completions_) {
    EXPECT_EQ(result, E_FAIL) << id;
    ++calls[id];
  }
  EXPECT_EQ(calls, (std::map<uint32_t, int>{{60, 1}, {61, 1}, {62, 1}}));
}

TEST_F(RpcClientTest, MessagesKeepTheirOrderWhileTheChannelFillsAndDrains) {
  // Nobody reads at first: the first messages go straight into the channel
  // until it is full, the next ones wait in the send thread's queue. The
  // reader comes late; what is sent while the queue drains stays behind it.
  Open(false);
  uint32_t seed = 7;
  std::vector<std::string> sent;
  const auto send = [&](uint16_t id) {
    // Hardly compressible, so that each takes a block of the channel.
    std::string payload(12000, '\0');
    for (char& c : payload) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    sent.push_back(payload);
    return rpc_->SendDataToServer(Request(kRpcKindAsync, id, payload), nullptr);
  };
  for (uint16_t id = 1; id <= 48; ++id) ASSERT_EQ(send(id), S_OK) << id;
  ASSERT_EQ(server_receive_.InitializeLocal(OnServerData, NoPrefix, this, pid_, pid_, kConnectId,
                                            QVE_IPC_APP_TO_SERVICE),
            S_OK);
  for (uint16_t id = 49; id <= 96; ++id) ASSERT_EQ(send(id), S_OK) << id;
  for (uint16_t id = 1; id <= 96; ++id) {
    Received message;
    ASSERT_TRUE(NextReceived(&message)) << id;
    ASSERT_EQ(message.send_id, id);
    ASSERT_EQ(message.payload, sent[id - 1]) << id;
  }
}

// A caller's bytes lent to a request: written straight from them when the
// channel takes the message at once, copied when the request has to wait
// behind others, so that the caller may let go of them as soon as the send
// is accepted. Plain and compressed, with and without caller header.
TEST_F(RpcClientTest, ACallersLentBytesReachTheServerWhetherWrittenAtOnceOrQueued) {
  Open(false);
  uint32_t seed = 11;
  const auto noise = [&](size_t length) {
    std::string payload(length, '\0');
    for (char& c : payload) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    return payload;
  };
  std::vector<std::string> sent;
  const auto send_lent = [&](uint16_t id, uint32_t compress, uint32_t header_flag,
                             size_t length) {
    auto bytes = std::make_unique<std::string>(noise(length));
    sent.push_back(*bytes);
    ClientSendRequest* request = NewLentClientSendRequest(
        1, kRpcKindAsync, compress, bytes->data(), static_cast<uint32_t>(length), id);
    request->HeaderFlag = header_flag;
    request->Header.Result = id;
    const HRESULT hr = rpc_->SendDataToServer(request, nullptr);
    // The caller's bytes are gone (and changed first) once the send is in.
    std::fill(bytes->begin(), bytes->end(), 'x');
    return hr;
  };
  // Nobody reads yet: the first ones fill the channel, the rest wait queued.
  uint16_t id = 1;
  for (; id <= 60; ++id) ASSERT_EQ(send_lent(id, id % 2, id % 3 == 0, 12000), S_OK) << id;
  ASSERT_EQ(server_receive_.InitializeLocal(OnServerData, NoPrefix, this, pid_, pid_, kConnectId,
                                            QVE_IPC_APP_TO_SERVICE),
            S_OK);
  for (uint16_t n = 1; n < id; ++n) {
    Received message;
    ASSERT_TRUE(NextReceived(&message)) << n;
    ASSERT_EQ(message.send_id, n);
    ASSERT_EQ(message.payload, sent[n - 1]) << n;
    if (n % 3 == 0) {
      EXPECT_EQ(message.header.Result, n);
    }
  }
  // The channel is empty now: each is written at once, straight from the
  // caller's bytes, a large one beyond the ring included.
  const size_t lengths[] = {1, 20, 16384 - 20, 16384, 70000, (32u << 14) + 100};
  for (size_t length : lengths) {
    for (uint32_t compress : {0u, 1u}) {
      ASSERT_EQ(send_lent(id, compress, 1, length), S_OK);
      Received message;
      ASSERT_TRUE(NextReceived(&message)) << length;
      EXPECT_EQ(message.send_id, id);
      EXPECT_EQ(message.header.Result, id);
      EXPECT_EQ(message.payload, sent[id - 1]) << length << " compress " << compress;
      ++id;
    }
  }
}

TEST_F(RpcClientTest, DataHandlerMayCloseItsOwnConnection) {
  Open();
  static CClientRPC* self_rpc = nullptr;
  static HANDLE returned = nullptr;
  self_rpc = rpc_;
  returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(rpc_->SetHandlerProc(
                CS_C_DATA,
                [](uint32_t, HandlerRecord*) -> int {
                  self_rpc->Disconnect();  // on the receive thread itself
                  SetEvent(returned);
                  return 1;
                },
                0),
            S_OK);
  ASSERT_EQ(ServerSend(6, 0, "bye"), S_OK);
  EXPECT_EQ(WaitForSingleObject(returned, 10000), WAIT_OBJECT_0);
  CloseHandle(returned);
}

TEST_F(RpcClientTest, ServerRequestIsAnsweredWithHandlerDataAndHeader) {
  Open();
  rpc_->SetMemoryFunctions([](uint32_t size) { return std::malloc(size); },
                           [](void* block) { std::free(block); });
  ASSERT_EQ(rpc_->SetHandlerProc(
                CS_C_DATA,
                [](uint32_t, HandlerRecord* record) -> int {
                  const std::string body(reinterpret_cast<char*>(record->DataHolder->Data),
                                         record->DataHolder->Length);
                  if (body == "fail") return 0;
                  if (*record->HeaderHolder) (*record->HeaderHolder)->Application0 = 99;
                  auto* answer = static_cast<ResultBlock*>(std::malloc(sizeof(ResultBlock)));
                  answer->Length = 6;
                  answer->Data = static_cast<BYTE*>(std::malloc(6));
                  std::memcpy(answer->Data, "answer", 6);
                  *record->ResultHolder = answer;
                  return 1;
                },
                0),
            S_OK);
  CallerHeader header{};
  header.Application0 = 1;
  ASSERT_EQ(ServerSend(5, 70, "question", &header), S_OK);
  Received message;
  ASSERT_TRUE(NextReceived(&message));
  EXPECT_EQ(message.kind, 5u);
  EXPECT_EQ(message.send_id, 70);
  EXPECT_EQ(message.flag, 1u);
  EXPECT_EQ(message.header.Application0, 99u);
  EXPECT_EQ(message.payload, "answer");

  // A failing handler of a request without header: no data, E_FAIL in a
  // header of our own.
  ASSERT_EQ(ServerSend(5, 71, "fail"), S_OK);
  ASSERT_TRUE(NextReceived(&message));
  EXPECT_EQ(message.send_id, 71);
  EXPECT_EQ(message.flag, 1u);
  EXPECT_EQ(message.header.Result, E_FAIL);
  EXPECT_EQ(message.header.Application0, 0u);
  EXPECT_TRUE(message.payload.empty());

  // A message of another connection is not delivered; its request fails.
  CQvEIPCSend stranger;
  ASSERT_EQ(stranger.InitializeLocal(pid_, pid_, kConnectId, QVE_IPC_SERVICE_TO_APP), S_OK);
  CRPCTelegram telegram(1);
  uint32_t length = 0;
  BYTE* block = nullptr;
  ASSERT_EQ(
      telegram.PackToBuffer(reinterpret_cast<const BYTE*>("x"), 1, 0, nullptr, &length, &block),
      S_OK);
  ASSERT_EQ(stranger.Send(abort_, 0xFFFF0000u | 1234, 1, 72, 5, 0, block, length), S_OK);
  CRPCTelegram::FreeBuffer(block);
  ASSERT_TRUE(NextReceived(&message));
  EXPECT_EQ(message.send_id, 72);
  EXPECT_EQ(message.header.Result, E_FAIL);
  stranger.Terminate();
}

// The server's messages that a waiting caller's channel carries, as the
// data handler sees them (RPC library mode).
std::mutex g_seen_lock;
std::vector<std::string> g_seen;
int RecordingHandler(uint32_t, HandlerRecord* record) {
  std::lock_guard<std::mutex> guard(g_seen_lock);
  g_seen.emplace_back(reinterpret_cast<char*>(record->DataHolder->Data),
                      record->DataHolder->Length);
  return 1;
}
HRESULT RecordServerMessages(CClientRPC* rpc) {
  {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    g_seen.clear();
  }
  return rpc->SetHandlerProc(CS_C_DATA, RecordingHandler, 0);
}
size_t SeenCount() {
  std::lock_guard<std::mutex> guard(g_seen_lock);
  return g_seen.size();
}

// A caller alone in waiting for an answer receives on the channel itself:
// the server's messages ahead of its answer (more than the channel holds,
// so the server waits for room meanwhile) reach the handler in order, the
// answer reaches the caller on its own thread, and a second caller that
// waits meanwhile waits as before and gets its answer too.
TEST_F(RpcClientTest, ACallerWaitingAloneTakesItsAnswerOffTheChannelAfterWhatCameFirst) {
  Open();
  ASSERT_EQ(RecordServerMessages(rpc_), S_OK);
  auto* mine = new CClientSyncEvent(0, 90);
  mine->AddRef();
  BYTE* data = nullptr;
  uint32_t length = 0;
  mine->SetTargets(&data, &length, nullptr);
  const HANDLE answered = mine->BindCallerEvent();
  auto wait = std::make_unique<CClientRPC::AnswerWait>(rpc_);
  EXPECT_TRUE(wait->OnChannel());
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 90, "mine"), mine), S_OK);
  Received message;
  ASSERT_TRUE(NextReceived(&message));

  // The second caller, on a thread of its own: a call is pending already.
  auto* other = new CClientSyncEvent(0, 91);
  other->AddRef();
  std::atomic<bool> other_on_channel{true};
  std::atomic<DWORD> other_waited{12345};
  HANDLE other_sent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread second([&] {
    const HANDLE event = other->BindCallerEvent();
    CClientRPC::AnswerWait other_wait(rpc_);
    other_on_channel = other_wait.OnChannel();
    EXPECT_EQ(rpc_->SendDataToServer(Request(4, 91, "other"), other), S_OK);
    SetEvent(other_sent);
    other_waited = other_wait.Wait(event, 20000);
  });
  ASSERT_EQ(WaitForSingleObject(other_sent, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(NextReceived(&message));

  constexpr int kAhead = 40;
  std::vector<std::string> ahead;
  uint32_t seed = 11;
  for (int i = 0; i < kAhead; ++i) {
    std::string payload(12000, '\0');
    for (char& c : payload) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    ahead.push_back(payload);
  }
  std::thread server([&] {
    for (int i = 0; i < kAhead; ++i) {
      EXPECT_EQ(ServerSend(6, 0, ahead[i], nullptr, kRpcTelegramPlain), S_OK) << i;
      if (i == kAhead / 2) {
        EXPECT_EQ(ServerSend(4, 91, "for the other"), S_OK);
      }
    }
    EXPECT_EQ(ServerSend(4, 90, "for me"), S_OK);
  });
  EXPECT_EQ(wait->Wait(answered, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  // This thread ran the channel's callback that delivered the answer.
  EXPECT_TRUE(rpc_->IsChannelThread());
  wait.reset();
  EXPECT_FALSE(rpc_->IsChannelThread());
  server.join();
  second.join();
  EXPECT_EQ(mine->GetResult(), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "for me");
  rpc_->ReleaseBlock(data);
  EXPECT_FALSE(other_on_channel.load());
  EXPECT_EQ(other_waited.load(), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(other->GetResult(), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([] { return SeenCount() == kAhead; }, 20s));
  {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    for (int i = 0; i < kAhead; ++i) ASSERT_EQ(g_seen[i], ahead[i]) << i;
  }
  EXPECT_EQ(rpc_->PendingCount(), 0u);
  CloseHandle(other_sent);
  mine->Release();
  other->Release();
}

// The ends of a caller's wait on its channel: its time-out (the channel is
// the pool's again: a later server message reaches the handler) and the end
// of the connection (the caller wakes with the call failed).
TEST_F(RpcClientTest, TimeOutAndEndOfTheConnectionEndACallersWaitOnItsChannel) {
  struct Case {
    const char* name;
    bool end_connection;
  };
  for (const Case& c : {Case{"time-out", false}, Case{"end of the connection", true}}) {
    SCOPED_TRACE(c.name);
    Open();
    ASSERT_EQ(RecordServerMessages(rpc_), S_OK);
    auto* record = new CClientSyncEvent(0, 95);
    record->AddRef();
    const HANDLE answered = record->BindCallerEvent();
    {
      CClientRPC::AnswerWait wait(rpc_);
      EXPECT_TRUE(wait.OnChannel());
      ASSERT_EQ(rpc_->SendDataToServer(Request(4, 95, "unanswered"), record), S_OK);
      Received message;
      ASSERT_TRUE(NextReceived(&message));
      std::thread ender;
      if (c.end_connection) ender = std::thread([&] { rpc_->OnRundown(); });
      const DWORD waited = wait.Wait(answered, c.end_connection ? 20000 : 200);
      if (ender.joinable()) ender.join();
      if (c.end_connection) {
        EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(record->GetResult(), E_FAIL);
      } else {
        EXPECT_EQ(waited, static_cast<DWORD>(WAIT_TIMEOUT));
        record->Cancel();
      }
    }
    if (!c.end_connection) {
      ASSERT_EQ(ServerSend(6, 0, "later"), S_OK);
      ASSERT_TRUE(zyl::test::WaitUntil([] { return SeenCount() == 1; }, 20s));
    }
    record->Release();
    TearDown();
    SetUp();
  }
}

// What a server message's handler did, for the tests of handlers that wait.
struct WaitingHandler {
  CClientRPC* rpc = nullptr;
  HANDLE entered = nullptr;  // set by the first message's handler, which then
  HANDLE release = nullptr;  // waits for this
  std::atomic<bool> on_channel_thread{true};
  std::atomic<DWORD> waited{12345};
  std::string answer;
};
WaitingHandler g_waiting;

// A server message's handler may call the server synchronously: the answer
// comes on the channel that delivered the message, and gets through while
// the handler waits for it (the handler does not count as the thread that
// delivers answers). The next server message reaches the handler after it.
TEST_F(RpcClientTest, AServerMessagesHandlerMayCallTheServerSynchronously) {
  Open();
  g_waiting.rpc = rpc_;
  ASSERT_EQ(RecordServerMessages(rpc_), S_OK);
  ASSERT_EQ(rpc_->SetHandlerProc(
                CS_C_DATA,
                [](uint32_t value, HandlerRecord* record) -> int {
                  const std::string body(reinterpret_cast<char*>(record->DataHolder->Data),
                                         record->DataHolder->Length);
                  if (body == "call back") {
                    g_waiting.on_channel_thread = g_waiting.rpc->IsChannelThread();
                    auto* call = new CClientSyncEvent(0, 80);
                    call->AddRef();
                    BYTE* data = nullptr;
                    uint32_t length = 0;
                    call->SetTargets(&data, &length, nullptr);
                    const HANDLE answered = call->BindCallerEvent();
                    {
                      CClientRPC::AnswerWait wait(g_waiting.rpc);
                      if (g_waiting.rpc->SendDataToServer(
                              NewClientSendRequest(1, 4, 1, "nested", 6, 80), call) == S_OK)
                        g_waiting.waited = wait.Wait(answered, 20000);
                    }
                    if (data) g_waiting.answer.assign(reinterpret_cast<char*>(data), length);
                    g_waiting.rpc->ReleaseBlock(data);
                    call->Release();
                  }
                  return RecordingHandler(value, record);
                },
                0),
            S_OK);
  ASSERT_EQ(ServerSend(6, 0, "call back"), S_OK);
  Received message;
  ASSERT_TRUE(NextReceived(&message));
  EXPECT_EQ(message.send_id, 80);
  EXPECT_EQ(message.payload, "nested");
  ASSERT_EQ(ServerSend(4, 80, "nested answer"), S_OK);
  ASSERT_EQ(ServerSend(6, 0, "after"), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([] { return SeenCount() == 2; }, 30s));
  EXPECT_FALSE(g_waiting.on_channel_thread.load());
  EXPECT_EQ(g_waiting.waited.load(), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(g_waiting.answer, "nested answer");
  std::lock_guard<std::mutex> guard(g_seen_lock);
  EXPECT_EQ(g_seen[0], "call back");
  EXPECT_EQ(g_seen[1], "after");
}

// A server message's handler that waits long holds up the messages behind
// it (they reach it later, in order), not the channel: meanwhile a caller's
// synchronous call gets its answer.
TEST_F(RpcClientTest, AServerMessagesHandlerThatWaitsHoldsUpOnlyTheMessagesBehindIt) {
  Open();
  g_waiting.entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_waiting.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(RecordServerMessages(rpc_), S_OK);
  ASSERT_EQ(rpc_->SetHandlerProc(
                CS_C_DATA,
                [](uint32_t value, HandlerRecord* record) -> int {
                  if (SeenCount() == 0) {
                    SetEvent(g_waiting.entered);
                    WaitForSingleObject(g_waiting.release, 30000);
                  }
                  return RecordingHandler(value, record);
                },
                0),
            S_OK);
  constexpr int kBehind = 60;
  ASSERT_EQ(ServerSend(6, 0, "first"), S_OK);
  ASSERT_EQ(WaitForSingleObject(g_waiting.entered, 20000), WAIT_OBJECT_0);
  for (int i = 0; i < kBehind; ++i) ASSERT_EQ(ServerSend(6, 0, std::to_string(i)), S_OK) << i;

  auto* call = new CClientSyncEvent(0, 81);
  call->AddRef();
  const HANDLE answered = call->BindCallerEvent();
  ASSERT_EQ(rpc_->SendDataToServer(Request(4, 81, "meanwhile"), call), S_OK);
  Received message;
  ASSERT_TRUE(NextReceived(&message));
  ASSERT_EQ(ServerSend(4, 81, "answer"), S_OK);
  EXPECT_EQ(WaitForSingleObject(answered, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(call->GetResult(), S_OK);
  EXPECT_EQ(SeenCount(), 0u);
  SetEvent(g_waiting.release);
  ASSERT_TRUE(zyl::test::WaitUntil([] { return SeenCount() == kBehind + 1; }, 30s));
  {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    EXPECT_EQ(g_seen[0], "first");
    for (int i = 0; i < kBehind; ++i) ASSERT_EQ(g_seen[i + 1], std::to_string(i)) << i;
  }
  call->Release();
  CloseHandle(g_waiting.release);
  CloseHandle(g_waiting.entered);
  g_waiting.release = g_waiting.entered = nullptr;
}

TEST_F(RpcClientTest, SendingChannelThatCannotOpenFailsTheConnection) {
  // A mutex holds the name of the sending channel's new-data event.
  WCHAR name[QVE_IPC_NAME_CHARS];
  ASSERT_EQ(BuildLocalIPCObjectName(name, QVE_IPC_NAME_CHARS, pid_, pid_, kConnectId,
                                    QVE_IPC_APP_TO_SERVICE, QVE_IPC_OBJECT_NEW_DATA),
            S_OK);
  HANDLE squatter = CreateMutexW(nullptr, FALSE, name);
  ASSERT_NE(squatter, nullptr);
  rpc_ = new CClientRPC(nullptr, 1, 1, 3, u"localhost", nullptr, nullptr, nullptr, nullptr);
  rpc_->AddRef();
  rpc_->ActivateCallbacks();
  EXPECT_TRUE(FAILED(rpc_->SetLocalIDs(pid_, kConnectId)));
  rpc_->OnConnect(1);
  ClientSendRequest* request = Request(6, 1, "x");
  EXPECT_EQ(rpc_->SendDataToServer(request, nullptr), E_FAIL);
  FreeClientSendRequest(request);
  CloseHandle(squatter);
}

TEST_F(RpcClientTest, ObjectRules) {
  rpc_ = new CClientRPC(nullptr, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr);
  rpc_->AddRef();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(rpc_->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(rpc_->QueryInterface(IID_ICorvaleNotify, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(rpc_->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  UINT count = 0;
  EXPECT_EQ(rpc_->GetTypeInfoCount(&count), E_NOTIMPL);
  uint16_t a = 0, b = 0;
  EXPECT_EQ(rpc_->GetIDs(&a, nullptr, &b), E_FAIL);
  EXPECT_EQ(a, 0xFFFF);
  EXPECT_EQ(b, 0xFFFF);
  BSTR text = nullptr;
  EXPECT_EQ(rpc_->GetNetworkAddress(&text), S_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);
  EXPECT_EQ(rpc_->SetHandlerProc(3, nullptr, 0), E_FAIL);
  EXPECT_EQ(rpc_->SetCALCallback(nullptr, 0), E_FAIL);
  EXPECT_EQ(rpc_->GetSendMode(), kRpcTelegramCompressed);

  // A connect answer before callbacks are allowed changes nothing.
  EXPECT_EQ(rpc_->OnConnect(1), E_FAIL);
  EXPECT_EQ(rpc_->IsConnected(200), kRpcConnectTimeout);
  // A refused connect.
  EXPECT_EQ(rpc_->OnConnect(0), S_OK);
  EXPECT_EQ(rpc_->IsConnected(5000), kRpcConnectError);

  CClientRPC* local = new CClientRPC(nullptr, 1, 1, 3, nullptr, nullptr, nullptr, nullptr, nullptr);
  local->AddRef();
  EXPECT_EQ(local->SetIDs(1, 2, 3), E_FAIL);
  EXPECT_EQ(local->GetIDs(&a, &a, &b), E_FAIL);
  EXPECT_EQ(local->SetHandlerProc(CS_CONNECT, nullptr, 0), E_FAIL);
  local->Release();
}

TEST_F(RpcClientTest, CompressionSettingChoosesTheSendMode) {
  const WCHAR* key = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client";
  const struct {
    DWORD value;
    uint16_t mode;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 1}};
  for (const auto& c : cases) {
    ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, key, u"Compression", c.value), S_OK);
    CClientRPC* rpc = new CClientRPC(nullptr, 1, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr);
    rpc->AddRef();
    EXPECT_EQ(rpc->GetSendMode(), c.mode) << c.value;
    rpc->Release();
  }
}

}  // namespace
