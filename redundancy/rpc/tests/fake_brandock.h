// A stand-in for the RPC client library in the wrapper's tests: it counts
// the calls, answers as the test sets it, and keeps the handler procedures
// the wrapper registers so that a test can raise library events. Built as a
// shared library (also once without RPCCLIENT_InstanceByteStreamToServer).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "central/access/channel/handler_record.h"

struct FakeBrandockControl {
  std::atomic<int> opens{0};
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> streams{0};
  std::atomic<int> closes{0};
  // Set by the test: what the next calls answer.
  std::atomic<uint32_t> next_connection{0};  // 0: connects fail
  std::atomic<bool> streams_succeed{true};
  // While set, connects wait until it is cleared (a hanging library).
  std::atomic<bool> connects_hang{false};
  std::atomic<int> connects_waiting{0};
  // Kept from the calls.
  std::mutex lock;
  std::u16string last_address;
  std::u16string last_application;
  uint32_t last_kind = 0;
  uint8_t last_flag = 0;
  std::string last_data;
  int (*procedures[7])(uint32_t, HandlerRecord*) = {};
  void* contexts[7] = {};
};

using FakeBrandockControlFn = FakeBrandockControl* (*)();
