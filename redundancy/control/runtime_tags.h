// CRuntimeTags: the runtime tags through which the runtime learns which
// server of the pair is master. "@RM_SERVER_NAME" (this computer) is written
// once when the runtime is bound; "@RedundantServerState", "@RM_MASTER" and
// "@RM_MASTER_NAME" after every state change:
//   internal state 1 standalone → 4, 2 master → 1, 3 standby → 2, 4 fault
//   and 5 disabled → 3, any other → 0; "@RM_MASTER" (1 when the state tag
//   is 1, else 0) and "@RM_MASTER_NAME" (this computer when master, else the
//   partner) only when the state tag is not 0.
// Writes of the three state tags are serialised by the tag lock, so that
// the main thread, the broadcast thread and the RM-master thread never
// interleave them. Any thread.
#pragma once

#include <mutex>
#include <string>

#include "ostlin.h"
#include "redundancy/control/module_sink.h"

namespace zyl::redundancy {

// "@RedundantServerState" for an internal state.
USHORT RedundantServerState(int rcei);

class CRuntimeTags {
 public:
  explicit CRuntimeTags(IModuleSink* sink) : sink_(sink) {}

  HRESULT WriteServerName(IVar2* var, const std::u16string& computer);
  // The result of the last write.
  HRESULT WriteState(IVar2* var, int rcei, const std::u16string& computer, const std::u16string& partner);

 private:
  HRESULT WriteTag(IVar2* var, const char16_t* name, VARIANT* value);

  IModuleSink* const sink_;
  std::mutex tag_lock_;
};

}  // namespace zyl::redundancy
