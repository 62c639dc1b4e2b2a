/*
 * Makes the listener and the client under one lock on first request and joins their status texts.
 */
#include "transport/shm/communication_mgr.h"

#include <new>

namespace gorlin {

CCommunicationMgr::~CCommunicationMgr() {
  // The client goes first: its disconnect reaches a listener of this process.
  client_.reset();
  listener_.reset();
}

CListener* CCommunicationMgr::GetListener(bool create) {
  std::lock_guard<std::mutex> guard(lock_);
  // A failed allocation leaves the pointer null, so the next call tries again.
  if (listener_ == nullptr && create) listener_.reset(new (std::nothrow) CListener());
  return listener_.get();
}

CClient* CCommunicationMgr::GetClient(bool create) {
  std::lock_guard<std::mutex> guard(lock_);
  if (client_ == nullptr && create) client_.reset(new (std::nothrow) CClient());
  return client_.get();
}

// Asks with create false, so showing the page makes no object, and skips a side whose channel is
// closed.
std::u16string CCommunicationMgr::StatusText() {
  std::u16string text;
  if (CListener* listener = GetListener(false); listener != nullptr && listener->IsOpen())
    text += listener->StatusText();
  if (CClient* client = GetClient(false); client != nullptr && client->IsOpen())
    text += client->StatusText();
  return text;
}

}  // namespace gorlin
