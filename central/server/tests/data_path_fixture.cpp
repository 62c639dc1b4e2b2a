/*
 * Builds the surroundings a server stub needs and lets a test play the remote client against it.
 * SetUp loads the fake provider, binds its functions by name and creates the host and application
 * doubles; InstallApp then installs the stub. Telegrams go in through Deliver and the provider's
 * data callback, and what the server sends is recorded by the provider and read back through
 * SentMessage. TestHost keeps the listener table, ID counter and events under one lock, which it
 * gives up before running a listener down. TearDown takes things apart from the stub down to the
 * library.
 */
#include "central/server/tests/data_path_fixture.h"

#include <cstring>

#include "platform/base/errors.h"
#include "platform/module/module.h"

namespace harbek_test {

TestHost::~TestHost() { Shutdown(); }

COnePALServer* TestHost::GetOnePALServer(uint16_t protocol_id) {
  if (protocol_id > 31) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  COnePALServer* listener = listeners_[protocol_id];
  // Counted under the lock, so that another thread emptying the table cannot drop the last
  // reference between the lookup and this call. The caller must release it.
  if (listener) listener->AddRef();
  return listener;
}

HRESULT TestHost::EnsurePALServers(uint32_t flags) {
  std::lock_guard<std::mutex> lock(lock_);
  for (uint16_t i = 0; i < 32; ++i) {
    // Bit i selects protocol i, so 0x8 means protocol 3. A filled slot is kept, which makes
    // repeated calls harmless to running listeners.
    if (!(flags & (1u << i)) || listeners_[i] != nullptr) continue;
    // Only protocol 3 has a provider in these tests.
    IQvEPalBinding* binding = nullptr;
    if (i == 3) binding = new CQvEFunctionBinding(functions_, 1u << i, u"FAKE");
    // This reference spans the listener's construction and is given up right after it.
    if (binding) binding->AddRef();
    auto* listener = new COnePALServer(this, i, 1u << i, binding);
    if (binding) binding->Release();
    // The table's own reference, given back by ReleaseIdlePALServers or Shutdown.
    listener->AddRef();
    // A failed listener leaves its slot empty, so a later call tries again. The method still
    // returns S_OK; a caller learns of the failure from a null GetOnePALServer.
    if (FAILED(listener->InstallService())) {
      listener->Release();
      continue;
    }
    listeners_[i] = listener;
  }
  return S_OK;
}

HRESULT TestHost::ReleaseIdlePALServers(uint32_t) {
  std::vector<COnePALServer*> idle;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& listener : listeners_) {
      if (listener && listener->GetUseCount() == 0) {
        idle.push_back(listener);
        // Emptied under the lock, so nobody can look up a listener that is about to be run down.
        listener = nullptr;
      }
    }
  }
  // Outside the lock, because a call from Rundown back into the host would block on lock_.
  for (COnePALServer* listener : idle) {
    listener->Rundown();
    listener->Release();
  }
  return S_OK;
}

// Drops listeners whatever their use count. A second call, such as the destructor's after
// TearDown, finds an empty table and does nothing.
void TestHost::Shutdown() {
  std::vector<COnePALServer*> all;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& listener : listeners_) {
      if (listener) all.push_back(listener);
      listener = nullptr;
    }
  }
  for (COnePALServer* listener : all) {
    listener->Rundown();
    listener->Release();
  }
}

uint16_t TestHost::NextClientStubID() {
  std::lock_guard<std::mutex> lock(lock_);
  // The first ID is 1. After 0xDFEF the counter wraps, so the next IDs are 0 and then 1.
  if (++client_counter_ >= 0xDFF0) client_counter_ = 0;
  return client_counter_;
}

HRESULT TestHost::WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                                 const WCHAR* application) {
  std::lock_guard<std::mutex> lock(lock_);
  // Null strings are stored as empty ones, since a std::u16string cannot be built from null.
  events_.push_back({code, protocol ? protocol : u"", peer ? peer : u"",
                     application ? application : u""});
  return S_OK;
}

std::vector<DiagEvent> TestHost::Events() {
  std::lock_guard<std::mutex> lock(lock_);
  return events_;
}

QvETelegramHeader HeaderOf(const std::vector<uint8_t>& telegram) {
  QvETelegramHeader h{};
  // A telegram too short for a header yields an all-zero one instead of reading past its end.
  if (telegram.size() >= sizeof(h)) std::memcpy(&h, telegram.data(), sizeof(h));
  return h;
}

uint32_t DataWord(const std::vector<uint8_t>& telegram, size_t index) {
  uint32_t v = 0;
  // Words count from the end of the 32-byte header: index 1 covers bytes 36 to 39, and a telegram
  // of 38 bytes gives 0.
  const size_t at = sizeof(QvETelegramHeader) + 4 * index;
  if (telegram.size() >= at + 4) std::memcpy(&v, telegram.data() + at, 4);
  return v;
}

void DataPathTest::SetUp() {
  InstanceTest::SetUp();
  library_ = LoadLibraryA(DATA_PATH_FAKE_PROVIDER);
  // A failed assertion leaves SetUp early but TearDown still runs, which is why TearDown checks
  // its pointers.
  ASSERT_NE(library_, nullptr);
  auto bind = [&](const char* name) { return GetProcAddress(library_, name); };
  functions_.listen = reinterpret_cast<PFN_PAL_Listen>(bind("PAL_Listen"));
  functions_.stop_listen = reinterpret_cast<PFN_PAL_StopListen>(bind("PAL_StopListen"));
  functions_.send = reinterpret_cast<PFN_PAL_ServerSend>(bind("PAL_ServerSend"));
  functions_.connection_info =
      reinterpret_cast<PFN_PAL_ServerGetConnectionInfo>(bind("PAL_ServerGetConnectionInfo"));
  event_ = reinterpret_cast<PFN_FakePal_Event>(bind("FakePal_Event"));
  data_ = reinterpret_cast<PFN_FakePal_Data>(bind("FakePal_Data"));
  sent_ = reinterpret_cast<PFN_FakePal_Sent>(bind("FakePal_Sent"));
  sent_count_ = reinterpret_cast<PFN_FakePal_SentCount>(bind("FakePal_SentCount"));
  set_send_result_ = reinterpret_cast<PFN_FakePal_SetSendResult>(bind("FakePal_SetSendResult"));
  listening_ = reinterpret_cast<PFN_FakePal_Listening>(bind("FakePal_Listening"));
  hold_ = reinterpret_cast<PFN_FakePal_Hold>(bind("FakePal_Hold"));
  wait_held_ = reinterpret_cast<PFN_FakePal_WaitHeld>(bind("FakePal_WaitHeld"));
  ASSERT_TRUE(functions_.listen && functions_.send && event_ && data_ && sent_ && sent_count_ &&
              set_send_result_ && listening_ && hold_ && wait_held_);
  // The result lives in the library's globals, so a value from an earlier test could persist if
  // the library stayed loaded.
  set_send_result_(S_OK);
  host_ = new TestHost(functions_);
  app_ = new AppDouble(kUuid);
}

void DataPathTest::TearDown() {
  // Comes first so that a send still waiting inside the provider can return before the stub and
  // listeners are run down.
  if (hold_) hold_(FALSE);
  if (stub_ != nullptr) {
    stub_->Rundown();
    stub_->Release();
    stub_ = nullptr;
  }
  // The listeners point to the host and call into the library, so they go before either of them.
  if (host_ != nullptr) host_->Shutdown();
  delete app_;
  delete host_;
  app_ = nullptr;
  host_ = nullptr;
  if (library_) FreeLibrary(library_);
  InstanceTest::TearDown();
}

void DataPathTest::InstallApp() {
  stub_ = new CServerStub(kServerStubID, app_, host_);
  stub_->AddRef();
  ASSERT_EQ(stub_->InstallService(0x8, true), S_OK);
  ASSERT_EQ(stub_->GetEnabledProtocols(), 0x8u);
  // Shows that the installation reached PAL_Listen, not just that the stub reports the protocol as
  // enabled.
  ASSERT_TRUE(listening_());
}

HRESULT DataPathTest::Connect(DWORD client, const char16_t* computer) {
  return event_(client, PAL_SERVER_CONNECTED, computer);
}

HRESULT DataPathTest::Deliver(DWORD client, const void* telegram, uint32_t length) {
  return data_(client, telegram, length);
}

std::vector<uint8_t> DataPathTest::ConnectRequest(uint32_t client_side_id, uint16_t send_id,
                                                  uint16_t connect_id, const char16_t* name,
                                                  const char16_t* uuid, uint16_t flags) {
  QvETelegramHeader* t = QvEBuildConnectRequest(client_side_id, send_id, connect_id, name, uuid);
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(t),
                             reinterpret_cast<uint8_t*>(t) + QVE_CONNECT_REQUEST_SIZE);
  QvETransportFree(t);
  // Replaces the builder's flags, which occupy the last two bytes of the 32-byte header.
  std::memcpy(bytes.data() + 30, &flags, 2);
  return bytes;
}

std::vector<uint8_t> DataPathTest::Telegram(uint32_t send_to, uint32_t sender, uint16_t send_id,
                                            uint16_t connect_id, uint16_t msg_id,
                                            const std::vector<uint8_t>& data, uint16_t flags) {
  QvETelegramHeader h{QVE_TELEGRAM_VERSION_HEADER, 32, send_to, sender, QVE_NO_ID, 0,
                      send_id, connect_id, msg_id, 0, flags};
  std::vector<uint8_t> bytes(sizeof(h));
  std::memcpy(bytes.data(), &h, sizeof(h));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

bool DataPathTest::SentMessage(DWORD client, DWORD index, Sent* out) {
  std::vector<uint8_t> buffer(70000);
  const DWORD length = sent_(client, index, 10000, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0) return false;
  buffer.resize(length);
  *out = Sent{};
  out->bytes = buffer;
  if (QvEIsContainer(buffer.data(), length)) {
    out->container = true;
    // Taken from the container's own header, independently of the telegrams split out below, so a
    // test can compare the two.
    std::memcpy(&out->count, buffer.data() + 4, 2);
    QvEForEachContainerTelegram(
        buffer.data(), length,
        [](void* context, const uint8_t* telegram, uint32_t size) {
          static_cast<Sent*>(context)->telegrams.emplace_back(telegram, telegram + size);
        },
        out);
  } else {
    out->count = 1;
    out->telegrams.push_back(buffer);
  }
  return true;
}

uint32_t DataPathTest::OpenLogicalConnection(DWORD client, uint32_t client_side_id,
                                             uint16_t connect_id, uint16_t flags) {
  // The number of messages so far is also the index of the next one: after three messages the
  // answer is index 3. It must be read before the request is delivered. The client must already be
  // connected through Connect.
  const DWORD before = SentCount(client);
  const auto request = ConnectRequest(client_side_id, 0x11, connect_id, u"station-a", kUuid, flags);
  if (FAILED(Deliver(client, request.data(), static_cast<uint32_t>(request.size())))) return QVE_NO_ID;
  Sent answer;
  if (!SentMessage(client, before, &answer) || answer.telegrams.empty()) return QVE_NO_ID;
  // The answer's first data word carries the server-side ID; its low 16 bits are the client stub
  // ID.
  return DataWord(answer.telegrams[0], 0);
}

}  // namespace harbek_test
