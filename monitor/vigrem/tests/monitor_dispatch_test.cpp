// The pipe protocol's dispatch: what reaches the record operations, and the
// replies, for well-formed, short and unknown messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/vigrem/monitor_dispatch.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"

namespace {

using vigrem::CApplication;
using vigrem::PipePeer;

// Records what the dispatch hands over; adapter requests get a marked record.
class RecordingRequests : public vigrem::CMonitorRequests {
 public:
  HRESULT registerApp(const CApplication& record, const PipePeer& peer) override {
    calls.push_back("register");
    app = record;
    last_peer = peer;
    return S_OK;
  }
  HRESULT unregisterApp(const WCHAR* name, const PipePeer&) override {
    calls.push_back("unregister");
    name_seen = name;
    return S_OK;
  }
  HRESULT setAppStatus(const WCHAR* name, DWORD status, const PipePeer&) override {
    calls.push_back("set");
    name_seen = name;
    status_seen = status;
    return 1;
  }
  HRESULT getAppStatus(const WCHAR* name) override {
    calls.push_back("get");
    name_seen = name;
    return static_cast<HRESULT>(0x87000001u);
  }
  HRESULT startLifeBeat(uint8_t* host, bool life_beat, const PipePeer&) override {
    calls.push_back(life_beat ? "start-lb" : "ping");
    std::memcpy(&host_header, host, sizeof(host_header));
    return S_OK;
  }
  HRESULT stopLifeBeat(uint8_t*, const PipePeer&) override {
    calls.push_back("stop-lb");
    return S_OK;
  }
  HRESULT getMacStatus(uint8_t* adapter) override {
    calls.push_back("mac");
    uint32_t opcode = vigrem::OPCODE_REPLY_ADAPTER_STATUS;
    std::memcpy(adapter, &opcode, 4);
    adapter[1395] = 0x5A;
    return S_OK;
  }
  HRESULT getAdapterCount() override {
    calls.push_back("count");
    return 3;
  }
  HRESULT getNthAdapter(uint8_t* adapter) override {
    calls.push_back("nth");
    adapter[1000] = 0x77;
    return S_OK;
  }
  HRESULT updateShmAdapterList() override {
    calls.push_back("update");
    return S_OK;
  }

  std::vector<std::string> calls;
  CApplication app{};
  PipePeer last_peer;
  std::u16string name_seen;
  DWORD status_seen = 0;
  vigrem::MonitorTelegramHeader host_header{};
};

using vigrem::test::Telegram;

struct Reply {
  DWORD length;
  HRESULT result;
  HRESULT word;  // first four bytes
  std::vector<uint8_t> bytes;
};

Reply Dispatch(RecordingRequests& requests, const std::vector<uint8_t>& message,
               PipePeer peer = PipePeer{4711, 1000}) {
  uint8_t reply[vigrem::kMaxReplySize];
  Reply r{};
  r.length = vigrem::DispatchMonitorTelegram(requests, message.empty() ? nullptr : message.data(),
                                             static_cast<DWORD>(message.size()), peer, reply, &r.result);
  std::memcpy(&r.word, reply, 4);
  r.bytes.assign(reply, reply + r.length);
  return r;
}

TEST(MonitorDispatch, RefusesMessagesTooShortForTheirOpcodeWithoutCallingAnything) {
  struct Case {
    uint32_t opcode;
    size_t size;
  };
  const Case cases[] = {
      {vigrem::OPCODE_GET_ADAPTER_COUNT, 0}, {vigrem::OPCODE_GET_ADAPTER_COUNT, 1},
      {vigrem::OPCODE_GET_ADAPTER_COUNT, 4}, {vigrem::OPCODE_REGISTER_APP, 4},
      {vigrem::OPCODE_REGISTER_APP, 311},    {vigrem::OPCODE_GET_APP_STATUS, 16},
      {vigrem::OPCODE_PING_HOST, 699},       {vigrem::OPCODE_STOP_HOST_LB, 312},
      {vigrem::OPCODE_GET_ADAPTER_STATUS, 1395}, {vigrem::OPCODE_GET_NTH_ADAPTER, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.opcode) + " / " + std::to_string(c.size));
    RecordingRequests requests;
    Reply r = Dispatch(requests, Telegram(c.opcode, c.size));
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(r.word, E_INVALIDARG);
    EXPECT_TRUE(requests.calls.empty());
  }
}

TEST(MonitorDispatch, AnswersOpcodesItDoesNotServeWithNotImplemented) {
  for (uint32_t opcode : {0u, 1001u, 78584u, 100581u, 100584u, 100588u, 0xFFFFFFFFu}) {
    RecordingRequests requests;
    Reply r = Dispatch(requests, Telegram(opcode, 1396));
    EXPECT_EQ(r.length, 4u) << opcode;
    EXPECT_EQ(r.word, E_NOTIMPL) << opcode;
    EXPECT_TRUE(requests.calls.empty());
  }
}

TEST(MonitorDispatch, FiveBytesAskForTheAdapterCount) {
  RecordingRequests requests;
  Reply r = Dispatch(requests, Telegram(vigrem::OPCODE_GET_ADAPTER_COUNT, 5));
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(r.word, 3);
  EXPECT_EQ(requests.calls, std::vector<std::string>{"count"});
}

TEST(MonitorDispatch, ApplicationRecordsCarryThePeerAsSenderAndTheirFixedLayout) {
  RecordingRequests requests;
  std::vector<uint8_t> message = Telegram(vigrem::OPCODE_REGISTER_APP, 400);  // longer than 312
  CApplication record{};
  std::memcpy(&record, message.data(), sizeof(record));
  record.m_dwLength = 9999;
  record.m_dwFamily = 1;
  record.m_dwProcessId = 1;  // a claim the pipe does not confirm
  record.m_dwAppProcessId = 4711;
  for (WCHAR& c : record.m_wszName) c = u'A';  // no terminator
  std::memcpy(message.data(), &record, sizeof(record));
  Reply r = Dispatch(requests, message);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(r.word, S_OK);
  ASSERT_EQ(requests.calls, std::vector<std::string>{"register"});
  EXPECT_EQ(requests.app.m_dwLength, 312u);
  EXPECT_EQ(requests.app.m_dwFamily, 78579u);
  EXPECT_EQ(requests.app.m_dwProcessId, 4711u);
  EXPECT_EQ(requests.app.m_wszName[127], 0);
  EXPECT_EQ(std::u16string(requests.app.m_wszName).size(), 127u);
}

TEST(MonitorDispatch, RoutesApplicationAndHostOpcodesWithTheirFields) {
  RecordingRequests requests;
  CApplication record{};
  record.m_dwOpcode = vigrem::OPCODE_SET_APP_STATUS;
  record.m_dwStatus = 42;
  std::memcpy(record.m_wszName, u"APP", 8);
  std::vector<uint8_t> message(sizeof(record));
  std::memcpy(message.data(), &record, sizeof(record));
  EXPECT_EQ(Dispatch(requests, message).word, 1);
  EXPECT_EQ(requests.name_seen, u"APP");
  EXPECT_EQ(requests.status_seen, 42u);

  record.m_dwOpcode = vigrem::OPCODE_GET_APP_STATUS;
  std::memcpy(message.data(), &record, sizeof(record));
  EXPECT_EQ(Dispatch(requests, message).word, static_cast<HRESULT>(0x87000001u));

  std::vector<uint8_t> host = Telegram(vigrem::OPCODE_START_HOST_LB, 700);
  EXPECT_EQ(Dispatch(requests, host, PipePeer{99, 0}).word, S_OK);
  EXPECT_EQ(requests.host_header.m_dwLength, 700u);
  EXPECT_EQ(requests.host_header.m_dwFamily, 89579u);
  EXPECT_EQ(requests.host_header.m_dwProcessId, 99u);
  Dispatch(requests, Telegram(vigrem::OPCODE_PING_HOST, 700));
  Dispatch(requests, Telegram(vigrem::OPCODE_STOP_HOST_LB, 700));
  Dispatch(requests, Telegram(vigrem::OPCODE_UPDATE_ADAPTER_LIST, 16));
  EXPECT_EQ(requests.calls, (std::vector<std::string>{"set", "get", "start-lb", "ping", "stop-lb", "update"}));
}

TEST(MonitorDispatch, AdapterRequestsAreAnsweredWithTheWholeFilledRecord) {
  RecordingRequests requests;
  Reply r = Dispatch(requests, Telegram(vigrem::OPCODE_GET_ADAPTER_STATUS, 1396));
  ASSERT_EQ(r.length, 1396u);
  EXPECT_EQ(r.word, static_cast<HRESULT>(vigrem::OPCODE_REPLY_ADAPTER_STATUS));
  EXPECT_EQ(r.bytes[1395], 0x5A);
  r = Dispatch(requests, Telegram(vigrem::OPCODE_GET_NTH_ADAPTER, 16383));
  ASSERT_EQ(r.length, 1396u);
  EXPECT_EQ(r.word, static_cast<HRESULT>(vigrem::OPCODE_GET_NTH_ADAPTER));
  EXPECT_EQ(r.bytes[1000], 0x77);
}

// A requester reads past the notifications that the monitor writes to every
// connection until the reply to its own request comes.
TEST(MonitorReply, TellsTheReplyFromNotificationsByTheRequest) {
  struct Case {
    uint32_t request;
    uint32_t opcode;  // of the message read
    size_t size;
    bool reply;
  };
  const Case cases[] = {
      {vigrem::OPCODE_REGISTER_APP, 0, 4, true},
      {vigrem::OPCODE_REGISTER_APP, vigrem::APP_NOTIF_REGISTER, 312, false},
      {vigrem::OPCODE_GET_APP_STATUS, vigrem::APP_NOTIF_STATE_CHANGE, 312, false},
      {vigrem::OPCODE_PING_HOST, vigrem::OPCODE_PING_HOST, 700, false},
      {vigrem::OPCODE_START_HOST_LB, vigrem::OPCODE_START_HOST_LB, 700, false},
      {vigrem::OPCODE_GET_ADAPTER_COUNT, vigrem::NOTIF_ADAPTER_STATUS, 1396, false},
      {vigrem::OPCODE_GET_ADAPTER_STATUS, vigrem::OPCODE_REPLY_ADAPTER_STATUS, 1396, true},
      {vigrem::OPCODE_GET_ADAPTER_STATUS, vigrem::NOTIF_ADAPTER_STATUS, 1396, false},
      {vigrem::OPCODE_GET_ADAPTER_STATUS, vigrem::NOTIF_IP_CHANGE, 1396, false},
      {vigrem::OPCODE_GET_ADAPTER_STATUS, 0, 4, true},  // a refused request
      {vigrem::OPCODE_GET_NTH_ADAPTER, vigrem::NOTIF_ADAPTER_STATUS, 1396, true},
      {vigrem::OPCODE_GET_NTH_ADAPTER, vigrem::OPCODE_GET_NTH_ADAPTER, 1396, true},
      {vigrem::OPCODE_GET_NTH_ADAPTER, vigrem::NOTIF_IP_CHANGE, 1396, false},
      {vigrem::OPCODE_GET_NTH_ADAPTER, vigrem::APP_NOTIF_REGISTER, 312, false},
      {vigrem::OPCODE_GET_ADAPTER_STATUS, vigrem::OPCODE_REPLY_ADAPTER_STATUS, 1395, false},
      {vigrem::OPCODE_REGISTER_APP, 0, 0, false},
      {vigrem::OPCODE_REGISTER_APP, 0, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + " <- " + std::to_string(c.opcode) + " / " +
                 std::to_string(c.size));
    const std::vector<uint8_t> request = Telegram(c.request, 1396);
    std::vector<uint8_t> message = Telegram(c.opcode, std::max<size_t>(c.size, 4));
    EXPECT_EQ(vigrem::IsMonitorReply(request.data(), static_cast<DWORD>(request.size()),
                                     message.data(), static_cast<DWORD>(c.size)),
              c.reply);
  }
}

}  // namespace
