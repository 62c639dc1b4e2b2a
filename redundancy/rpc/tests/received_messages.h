// What a wrapper's receive callback got, for the tests: "event <code>" for a
// connection event, "<kind>:<bytes>" for a message.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "redundancy/rpc/rpc_base_class.h"

struct ReceivedMessages {
  std::mutex lock;
  std::vector<std::string> items;
  bool Has(const std::string& item) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& i : items)
      if (i == item) return true;
    return false;
  }
  // A receive callback whose user pointer is a ReceivedMessages.
  static BOOL Collect(DWORD, const RPCDataRecord* record, void* user) {
    auto* received = static_cast<ReceivedMessages*>(user);
    std::string item =
        record->data ? std::to_string(record->kind) + ":" +
                           std::string(reinterpret_cast<const char*>(record->data), record->length)
                     : "event " + std::to_string(record->kind);
    std::lock_guard<std::mutex> hold(received->lock);
    received->items.push_back(std::move(item));
    return TRUE;
  }
};
