// A scripted remote client of the central communication server in tests:
// one physical connection through a transport provider's PAL_ functions,
// telegrams sent as given and every received telegram queued (containers
// split). Owned by the test thread that drives it; the provider's callback
// thread fills the queue under the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/channel/qve_telegram.h"
#include "transport/pal_provider.h"

namespace harbek_test {

class RemoteClient {
 public:
  // Binds the functions of a client provider, by default the TCP one.
  bool Load(const char16_t* library = u"Grendam_x64.dll");
  // `address` and `port` go to PAL_Connect as they are (the HTTP provider
  // takes the bridge's URL as the address).
  HRESULT Connect(const std::string& address, const std::string& port);
  // The telegram is the provider's from the call on (released here when
  // the provider refuses it for an unknown connection).
  HRESULT Send(QvETelegramHeader* telegram, uint32_t length);
  HRESULT Disconnect();
  // The next telegram received, waited for up to `timeout`.
  bool Next(std::vector<uint8_t>* telegram, std::chrono::milliseconds timeout);
  bool WaitRundown(std::chrono::milliseconds timeout);
  int Rundowns();

 private:
  static HRESULT Callback(ULONG64, DWORD event, void* data, DWORD length, ULONG64 context);

  PFN_PAL_Connect connect_ = nullptr;
  PFN_PAL_Send send_ = nullptr;
  PFN_PAL_Disconnect disconnect_ = nullptr;
  ULONG64 connection_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> received_;
  int rundowns_ = 0;
};

// A new temporary library directory for processes that bind a server
// provider (TCP, HTTP or shared memory): the product's libraries of
// `product_dir` (the providers copied, since the server binds providers only
// from files that lie in the library directory itself; the rest linked) with
// `ping_library` as the ping library. Empty on failure; the
// caller removes it.
std::string MakeProviderLibraryDirectory(const std::string& product_dir,
                                         const std::string& ping_library);

// The header of a received telegram.
QvETelegramHeader HeaderOf(const std::vector<uint8_t>& telegram);

}  // namespace harbek_test
