#include "central/access/channel/ipc_channel_objects.h"

#include "central/access/channel/ipc_ring.h"
#include "common/base/global_file_mapping.h"
#include "common/brevant_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"

HRESULT IpcChannelObjects::BuildNames(uint32_t process_id, uint16_t server_id, uint16_t client_id,
                                      uint16_t connect_id, uint32_t direction) {
  for (uint32_t kind = 0; kind < 4; ++kind) {
    HRESULT hr = BuildIPCObjectName(names_[kind], QVE_IPC_NAME_CHARS, process_id, server_id,
                                    client_id, connect_id, direction, kind);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT IpcChannelObjects::BuildLocalNames(uint32_t first_process_id, uint32_t second_process_id,
                                           uint16_t connect_id, uint32_t direction) {
  for (uint32_t kind = 0; kind < 4; ++kind) {
    HRESULT hr = BuildLocalIPCObjectName(names_[kind], QVE_IPC_NAME_CHARS, first_process_id,
                                         second_process_id, connect_id, direction, kind);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT IpcChannelObjects::Open() {
  zyl::CBrevantSecAttributes security;
  if (FAILED(security.GetHResult())) return security.GetHResult();
  SECURITY_ATTRIBUTES* sa = security;
  mapping_ = CreateGlobalFileMapping(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, kIpcMappingSize,
                                     names_[QVE_IPC_OBJECT_MAPPING]);
  if (mapping_) new_data_ = CreateEventW(sa, TRUE, FALSE, names_[QVE_IPC_OBJECT_NEW_DATA]);
  if (new_data_) buffer_free_ = CreateEventW(sa, TRUE, TRUE, names_[QVE_IPC_OBJECT_BUFFER_FREE]);
  if (buffer_free_) {
    receiver_closed_ = CreateEventW(sa, TRUE, FALSE, names_[QVE_IPC_OBJECT_RECEIVER_CLOSED]);
  }
  if (receiver_closed_) return S_OK;
  const DWORD error = GetLastError();
  Close();
  return HRESULT_FROM_WIN32(error != ERROR_SUCCESS ? error : ERROR_INVALID_HANDLE);
}

bool IpcChannelObjects::MapView() {
  if (view_) return true;
  if (!mapping_) return false;
  // The view's size is asked for explicitly: a mapping that someone created
  // smaller under this name fails here instead of being read past its end.
  view_ =
      static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, kIpcMappingSize));
  return view_ != nullptr;
}

void IpcChannelObjects::UnmapView() {
  if (view_) UnmapViewOfFile(view_);
  view_ = nullptr;
}

void IpcChannelObjects::Close() {
  UnmapView();
  for (HANDLE* h : {&new_data_, &buffer_free_, &receiver_closed_, &mapping_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
}
