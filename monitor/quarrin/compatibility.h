// Telegrams of the older generation of agents ("QVDISCOVER", "PM_MULTICAST",
// "REMOTECALL", "TestMulticast"), translated into commands of the agent's
// command language ("<interpretTelegram>"), with the answers the older
// protocol expects; and this computer's own join and leave events in the
// older format.
//
// The translation runs only while the Discovery setting "V60Compatibilty"
// is set (the exports answer S_FALSE otherwise). Texts taken from a
// telegram are escaped before they are joined into XML. REMOTECALL
// telegrams are refused: they would hand outside text to the project
// manager without any check of the sender.
//
// State: this computer's identity for the older announcements, set by a
// "JoinMulticast" event and guarded by a lock. Threads: any.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace quarrin {

// Where translated texts go; the library's own goes to the agent through
// the discovery library. Tests record instead.
class V60Agent {
 public:
  virtual ~V60Agent() = default;
  // One command of the agent's command language.
  virtual HRESULT talk(const std::u16string& command) = 0;
  // One telegram in the older format to the computer at `address`.
  virtual HRESULT sendV60(const std::u16string& telegram, const std::u16string& address) = 0;
  // The pause before answering a JOIN (spreads the answers of many agents).
  virtual void pause(DWORD ms) = 0;
};

bool CompatibilityEnabled();

HRESULT InterpretV60Telegram(const char* telegram, V60Agent* agent);
HRESULT DoCompatibility(const WCHAR* record, std::u16string* telegram);

// The agent through the discovery library.
class DiscoveryV60Agent final : public V60Agent {
 public:
  HRESULT talk(const std::u16string& command) override;
  HRESULT sendV60(const std::u16string& telegram, const std::u16string& address) override;
  void pause(DWORD ms) override;
};

}  // namespace quarrin
