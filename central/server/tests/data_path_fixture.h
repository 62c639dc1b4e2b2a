// The setting of the data-path tests: a fresh instance, the fake provider
// library loaded and bound as protocol 3, a process object double
// (TestHost) that owns the listener table, counts client-stub IDs and
// records diagnosis events, and helpers that build telegrams as a remote
// client would and read what the server sent back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/channel/qve_telegram.h"
#include "central/server/listener.h"
#include "central/server/server_stub.h"
#include "central/server/stub_function_binding.h"
#include "central/server/tests/data_path_app_double.h"
#include "central/server/tests/data_path_fake_provider.h"
#include "tests/support/instance_fixture.h"

namespace harbek_test {

struct DiagEvent {
  uint16_t code;
  std::u16string protocol, peer, application;
};

class TestHost final : public IQvEServerHost {
 public:
  explicit TestHost(const QvEProviderFunctions& functions) : functions_(functions) {}
  ~TestHost();
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  COnePALServer* GetOnePALServer(uint16_t protocol_id) override;
  HRESULT EnsurePALServers(uint32_t flags) override;
  HRESULT ReleaseIdlePALServers(uint32_t flags) override;
  uint16_t NextClientStubID() override;
  HRESULT WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                         const WCHAR* application) override;
  std::vector<DiagEvent> Events();
  // Runs down and drops every listener.
  void Shutdown();

 private:
  std::atomic<ULONG> refs_{1};
  QvEProviderFunctions functions_;
  std::mutex lock_;
  COnePALServer* listeners_[32] = {};
  uint16_t client_counter_ = 0;
  std::vector<DiagEvent> events_;
};

// A message the server sent, split into its telegrams (one, or each element
// of a container).
struct Sent {
  bool container = false;
  uint16_t count = 0;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> telegrams;
};

QvETelegramHeader HeaderOf(const std::vector<uint8_t>& telegram);
uint32_t DataWord(const std::vector<uint8_t>& telegram, size_t index);

inline constexpr const char16_t* kAppUuid = u"{6B1A2C3D-0001-4A5B-8C9D-0E1F20314253}";

class DataPathTest : public zyl::test::InstanceTest {
 protected:
  static constexpr uint16_t kProtocol = 3;
  static constexpr uint16_t kServerStubID = 1;
  static constexpr const char16_t* kUuid = kAppUuid;

  void SetUp() override;
  void TearDown() override;

  // Installs the application double as server stub kServerStubID.
  void InstallApp();
  HRESULT Connect(DWORD client, const char16_t* computer);
  HRESULT Deliver(DWORD client, const void* telegram, uint32_t length);
  // A connect request as the remote client sends it; flags as given.
  std::vector<uint8_t> ConnectRequest(uint32_t client_side_id, uint16_t send_id, uint16_t connect_id,
                                      const char16_t* name, const char16_t* uuid,
                                      uint16_t flags = QVE_FLAG_CONTAINERS);
  std::vector<uint8_t> Telegram(uint32_t send_to, uint32_t sender, uint16_t send_id,
                                uint16_t connect_id, uint16_t msg_id,
                                const std::vector<uint8_t>& data, uint16_t flags = QVE_FLAG_CONTAINERS);
  // Message `index` sent to a client, waited for up to 10 s.
  bool SentMessage(DWORD client, DWORD index, Sent* out);
  DWORD SentCount(DWORD client) { return sent_count_(client); }
  // Connects client 7 and opens a logical connection; returns the
  // server-side ID.
  uint32_t OpenLogicalConnection(DWORD client, uint32_t client_side_id, uint16_t connect_id,
                                 uint16_t flags = QVE_FLAG_CONTAINERS);

  HMODULE library_ = nullptr;
  QvEProviderFunctions functions_;
  PFN_FakePal_Event event_ = nullptr;
  PFN_FakePal_Data data_ = nullptr;
  PFN_FakePal_Sent sent_ = nullptr;
  PFN_FakePal_SentCount sent_count_ = nullptr;
  PFN_FakePal_SetSendResult set_send_result_ = nullptr;
  PFN_FakePal_Listening listening_ = nullptr;
  PFN_FakePal_Hold hold_ = nullptr;
  PFN_FakePal_WaitHeld wait_held_ = nullptr;
  TestHost* host_ = nullptr;
  AppDouble* app_ = nullptr;
  CServerStub* stub_ = nullptr;
};

}  // namespace harbek_test
