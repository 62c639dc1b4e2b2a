// A view of a named mapping as any process of the installation may map it
// (the ring of a channel, a receive pool's bell), for tests that watch or
// forge what another process keeps there.
#pragma once

#include <cstdint>

#include "central/access/channel/ipc_object_names.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"

namespace channel_test {

class NamedView {
 public:
  NamedView(const WCHAR* name, SIZE_T size) {
    mapping_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (mapping_)
      view_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, size));
  }
  ~NamedView() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
  }
  NamedView(const NamedView&) = delete;
  NamedView& operator=(const NamedView&) = delete;
  // Null when the mapping does not exist or is smaller than asked for.
  uint8_t* data() const { return view_; }

 private:
  HANDLE mapping_ = nullptr;
  uint8_t* view_ = nullptr;
};

// The name of the ring mapping "M" of one channel direction ("" when it
// cannot be built).
struct RingName {
  RingName(uint32_t pid, uint16_t server, uint16_t client, uint16_t connect, uint32_t direction) {
    if (FAILED(BuildIPCObjectName(text, QVE_IPC_NAME_CHARS, pid, server, client, connect, direction,
                                  QVE_IPC_OBJECT_MAPPING))) {
      text[0] = 0;
    }
  }
  WCHAR text[QVE_IPC_NAME_CHARS] = {};
};

}  // namespace channel_test
