// CCommunicationMgr: the provider's one instance per loaded library. Holds
// the listener and the client object, each made on first use and kept until
// the library is unloaded.
//
// Threads: any; lock_ guards the making of the two objects, which then live
// until the destructor.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "transport/shm/client.h"
#include "transport/shm/listener.h"

namespace gorlin {

class CCommunicationMgr {
 public:
  CCommunicationMgr() = default;
  virtual ~CCommunicationMgr();

  // Null when the object cannot be made.
  CListener* GetListener(bool create);
  CClient* GetClient(bool create);
  // The information page: the listener's part, then the client's.
  std::u16string StatusText();

 private:
  std::mutex lock_;
  std::unique_ptr<CListener> listener_;
  std::unique_ptr<CClient> client_;
};

}  // namespace gorlin
