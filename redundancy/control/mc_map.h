// CMCMap: one redundancy state server connected to this server's RPC
// service (a multi-client): its client identifier, name (at most 15
// characters), version and the last state sent to it, with a send thread of
// its own so that a slow client blocks only its own messages.
//
// Ownership: the RPC handler owns the entries. The send thread shares the
// entry's queue and the server wrapper with it: when the destructor's
// bounded wait (10 s) runs out, the thread is left to end on its own and
// touches nothing that the handler frees.
// Threads: any thread may queue a message; the name, version and last state
// are read and written under the entry's lock or atomically.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"

class CDiagnosisBase;
class CRPCServerDLL;

namespace zyl::redundancy {

// A message for one client: a text (encoded for the client's version) or
// raw bytes (sent as they are).
struct OutMessage {
  DWORD kind = 0;
  bool is_text = true;
  std::u16string text;
  std::vector<BYTE> raw;
};

// The bytes that go on the wire for `message`: texts in the UTF-16 telegram
// form when `current_form`, else in the older ANSI form; raw bytes as they
// are. False when the text cannot be encoded.
bool EncodeOutMessage(const OutMessage& message, bool current_form, std::vector<BYTE>* out);

// Peers above this version get texts in the UTF-16 telegram form.
constexpr DWORD kVersionWithUnicodeTelegrams = 0x0702FFFF;
constexpr size_t kMultiClientNameMax = 15;

class CMCMap {
 public:
  CMCMap(std::shared_ptr<CRPCServerDLL> server, CDiagnosisBase* diagnosis, DWORD client,
         const std::u16string& name);
  ~CMCMap();
  CMCMap(const CMCMap&) = delete;
  CMCMap& operator=(const CMCMap&) = delete;

  // Queues `message`; after a successful state message (kind 0) with
  // `remember_state`, its first character becomes the last state sent.
  bool Send2Client(OutMessage message, bool remember_state);

  DWORD client() const { return client_; }
  std::u16string name() const;
  void set_name(const std::u16string& name);
  DWORD version() const;
  void set_version(DWORD version);
  // The last state digit sent (-1: none).
  int last_state() const;
  // How long the destructor waits for the send thread (10 s; tests shorten it).
  static void set_thread_wait_ms_for_tests(DWORD ms);

  struct Core;

 private:
  const DWORD client_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace zyl::redundancy
