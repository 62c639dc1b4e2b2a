// A test server process for the client access layer: a shortcut server
// double plus the server's half of each connection's local channel pair.
// It answers every synchronous call (kind 4) with "echo:" and the payload,
// counts asynchronous messages, and sends synchronous requests of its own
// (kind 5) to a client and waits for the answer. It speaks the same channel
// messages as the server access layer, so the client's tests need no
// central communication process and no server library.
//
// Threads: the test thread (Start, SendRequest), the shortcut worker
// (connects, disconnects) and one receive thread per connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/tibbert/tests/shortcut_server_double.h"

class ShortcutCalServer {
 public:
  ShortcutCalServer();
  ~ShortcutCalServer();

  HRESULT Start(const GUID& service);
  // Sends a synchronous request to the newest connection and waits for its
  // answer: S_OK with the result at offset 16 of the answer's header.
  HRESULT SendRequest(const std::string& payload, int32_t* answer_result);
  size_t AsyncCount();
  // Answers carry the payload unchanged, in the mode of the call (for
  // measurements next to the bare channel).
  void SetExactEcho(bool exact) { exact_echo_ = exact; }
  // Synchronous calls are answered this many milliseconds late.
  void SetAnswerDelay(uint32_t milliseconds) { answer_delay_ms_ = milliseconds; }
  size_t ConnectionCount();
  // Answers to synchronous calls sent so far.
  size_t AnswerCount() { return answers_.load(); }

 private:
  struct Connection;
  static void OnClient(void* context, uint16_t event, uint16_t connect_id, uint32_t client_pid);
  static HRESULT OnData(void* context, IpcBlockHeader* header, uint8_t* buffer, uint32_t length,
                        uint32_t* owned);
  static uint16_t NoPrefix(void*) { return 0; }

  ShortcutServerDouble* server_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint16_t, std::unique_ptr<Connection>> connections_;
  uint16_t newest_ = 0;
  size_t async_count_ = 0;
  bool answered_ = false;
  int32_t answer_result_ = 0;
  uint16_t next_send_id_ = 100;
  std::atomic<uint32_t> answer_delay_ms_{0};
  std::atomic<size_t> answers_{0};
  std::atomic<bool> exact_echo_{false};
};
