// Shared by the agent's telegram tests: a socket layer that records what is
// handed to it, and the settings of a secure, compatible agent.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/socket_comm.h"
#include "agent/telegram_sender.h"
#include "platform/registry/registry_api.h"
#include "common/security/psk_setting.h"
#include "tests/support/child_process.h"

namespace zyl::agent::test {

class RecordingSocket : public ITelegramSocket {
 public:
  struct Sent {
    std::string how;  // "group", "ip" or "list"
    std::u16string to;
    WORD port;
    std::vector<BYTE> bytes;
  };
  explicit RecordingSocket(DWORD local) : local_(local) {}
  bool isInitialized() override { return up; }
  DWORD LocalAddress() override { return local_; }
  WORD V1Port() override { return 8910; }
  WORD V2Port() override { return 8911; }
  HRESULT sendToGroup(const BYTE* bytes, DWORD length, WORD port) override {
    sent.push_back({"group", u"", port, {bytes, bytes + length}});
    return S_OK;
  }
  HRESULT sendToIP(const BYTE* bytes, DWORD length, const WCHAR* host, WORD port) override {
    sent.push_back({"ip", host, port, {bytes, bytes + length}});
    return S_OK;
  }
  HRESULT SendToList(const BYTE* bytes, DWORD length, const WCHAR* hosts, WORD port) override {
    sent.push_back({"list", hosts, port, {bytes, bytes + length}});
    return S_OK;
  }
  bool up = true;
  std::vector<Sent> sent;

 private:
  DWORD local_;
};

inline void PutDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value),
            ERROR_SUCCESS);
}

// Level 1, compatibility mode on, an access-list account and the key of
// the pass phrase "plant phrase".
inline void ConfigureSecureAgent() {
  PutDword(kLocalAclKey, u"operator", 1);
  PutDword(kDiscoverySecurityKey, u"Level", 1);
  PutDword(kDiscoverySecurityKey, u"CompatMode", 1);
  tcp::SecretBytes key;
  ASSERT_EQ(DeriveTelegramKey(u"plant phrase", 2, 2, &key), S_OK);
  ASSERT_EQ(tcp::WritePreSharedKey(key), S_OK);
}

// The adapter of a test host: always ready, with a fixed address.
class FixedAdapter : public ILocalAdapter {
 public:
  explicit FixedAdapter(DWORD address) : address_(address) {}
  HRESULT initIP(DWORD* address) override {
    *address = address_;
    return S_OK;
  }
  HRESULT isNetworkIdentificationFinished() override { return S_OK; }

 private:
  DWORD address_;
};

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// One line to the parent of a child process, whole even with several
// threads saying things.
inline void Say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  zyl::test::ChildSay(line);
}

}  // namespace zyl::agent::test
