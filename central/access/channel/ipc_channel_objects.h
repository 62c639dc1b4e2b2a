// IpcChannelObjects: the four named objects of one direction of a local
// channel (mapping "M" with its ring of blocks, events "N", "F", "D"),
// created or opened by name with the system's security attributes for shared
// kernel objects (the product group's rights, never world-writable), and the
// mapped view of the ring. Both channel halves own one.
//
// Owned by its CQvEIPCSend or CQvEIPCReceive; not thread-safe (the owner
// serialises Open and Close).
#pragma once

#include <cstdint>
#include <memory>

#include "central/access/channel/ipc_object_names.h"
#include "platform/base/types.h"

namespace zyl {
class CBrevantSecAttributes;
}

// The security attributes of the channel objects (and of the receive pool's
// bells), kept up to date with the registry's local access list.
std::shared_ptr<zyl::CBrevantSecAttributes> IpcChannelSecurity();

class IpcChannelObjects {
 public:
  IpcChannelObjects() = default;
  ~IpcChannelObjects() { Close(); }
  IpcChannelObjects(const IpcChannelObjects&) = delete;
  IpcChannelObjects& operator=(const IpcChannelObjects&) = delete;

  // Names of a normal channel or of the local shortcut.
  HRESULT BuildNames(uint32_t process_id, uint16_t server_id, uint16_t client_id,
                     uint16_t connect_id, uint32_t direction);
  HRESULT BuildLocalNames(uint32_t first_process_id, uint32_t second_process_id,
                          uint16_t connect_id, uint32_t direction);

  // Creates or opens M, N, F, D in this order. On failure closes what was
  // made and returns the failure (HRESULT_FROM_WIN32 of the system error, or
  // the security attributes' error).
  HRESULT Open();
  // Maps the whole ring with full access; false when that fails.
  bool MapView();
  void UnmapView();
  void Close();

  HANDLE mapping() const { return mapping_; }
  HANDLE new_data() const { return new_data_; }
  HANDLE buffer_free() const { return buffer_free_; }
  HANDLE receiver_closed() const { return receiver_closed_; }
  uint8_t* view() const { return view_; }
  const WCHAR* mapping_name() const { return names_[QVE_IPC_OBJECT_MAPPING]; }

 private:
  WCHAR names_[4][QVE_IPC_NAME_CHARS] = {};
  HANDLE mapping_ = nullptr;
  HANDLE new_data_ = nullptr;
  HANDLE buffer_free_ = nullptr;
  HANDLE receiver_closed_ = nullptr;
  uint8_t* view_ = nullptr;
};
