#include "central/access/channel/ipc_channel_objects.h"

#include <memory>
#include <mutex>
#include <string>

#include "central/access/channel/ipc_ring.h"
#include "common/base/global_file_mapping.h"
#include "common/brevant_sec_attributes.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/named_object_batch.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"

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

namespace {

// The security attributes of the channel objects: built from the registry
// (the LocalACL list) once, and built again after a change below the
// product's key, which a registry watch tells, so that a changed list holds
// for every object created after it, as when they were built per object.
// Where the product's key does not exist (yet), any change of the machine's
// keys builds them again. Without a watch they are built for every object.
class ChannelSecurity {
 public:
  static ChannelSecurity& Instance() {
    static ChannelSecurity* security = new ChannelSecurity;  // lives as long as the process
    return *security;
  }

  std::shared_ptr<zyl::CBrevantSecAttributes> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A forked child has no watch; another instance has its own registry.
    const DWORD pid = GetCurrentProcessId();
    std::string instance = zyl::platform::InstanceRoot();
    if (pid != pid_ || instance != instance_) {
      Forget(pid == pid_);
      pid_ = pid;
      instance_ = std::move(instance);
    }
    if (armed_ && WaitForSingleObject(changed_, 0) == WAIT_OBJECT_0) armed_ = false;
    if (current_ && armed_) return current_;
    // Armed before reading, so that a change made meanwhile is seen next time.
    Arm();
    auto fresh = std::make_shared<zyl::CBrevantSecAttributes>();
    current_ = armed_ && SUCCEEDED(fresh->GetHResult()) ? fresh : nullptr;
    return fresh;
  }

 private:
  // Under the lock.
  void Arm() {
    if (!changed_) changed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Without the product's key (yet), the whole machine's keys are watched.
    if (!key_ && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_NOTIFY, &key_) !=
                     ERROR_SUCCESS)
      key_ = nullptr;
    const HKEY watched = key_ ? key_ : HKEY_LOCAL_MACHINE;
    armed_ = changed_ && RegNotifyChangeKeyValue(watched, TRUE,
                                                 REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                                 changed_, TRUE) == ERROR_SUCCESS;
    if (!armed_ && key_) {
      // A key deleted meanwhile: opened again next time.
      RegCloseKey(key_);
      key_ = nullptr;
    }
  }
  void Forget(bool own_key) {
    current_.reset();
    armed_ = false;
    // A forked child leaves its parent's handle alone.
    if (key_ && own_key) RegCloseKey(key_);
    key_ = nullptr;
    if (changed_) ResetEvent(changed_);
  }

  // The key above the LocalACL list: its creation, deletion and changes.
  static constexpr const WCHAR* kProductKey = u"Software\\Wow6432Node\\Halvorn\\ZYL";
  std::mutex mutex_;
  std::shared_ptr<zyl::CBrevantSecAttributes> current_;
  HKEY key_ = nullptr;
  HANDLE changed_ = nullptr;
  bool armed_ = false;
  DWORD pid_ = 0;
  std::string instance_;  // the instance root the watch and list belong to
};

}  // namespace

std::shared_ptr<zyl::CBrevantSecAttributes> IpcChannelSecurity() {
  return ChannelSecurity::Instance().Get();
}

HRESULT IpcChannelObjects::Open() {
  const std::shared_ptr<zyl::CBrevantSecAttributes> security = ChannelSecurity::Instance().Get();
  if (FAILED(security->GetHResult())) return security->GetHResult();
  SECURITY_ATTRIBUTES* sa = *security;
  DWORD error = ERROR_SUCCESS;
  {
    // All four under one hold of their scope's lock: the mapping's creation
    // is a plain one that asks no other process (global_file_mapping.h).
    zyl::platform::NamedObjectBatch batch(names_[QVE_IPC_OBJECT_MAPPING]);
    mapping_ = CreateGlobalFileMapping(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0,
                                       kIpcMappingSize, names_[QVE_IPC_OBJECT_MAPPING]);
    if (mapping_) new_data_ = CreateEventW(sa, TRUE, FALSE, names_[QVE_IPC_OBJECT_NEW_DATA]);
    if (new_data_) buffer_free_ = CreateEventW(sa, TRUE, TRUE, names_[QVE_IPC_OBJECT_BUFFER_FREE]);
    if (buffer_free_) {
      receiver_closed_ = CreateEventW(sa, TRUE, FALSE, names_[QVE_IPC_OBJECT_RECEIVER_CLOSED]);
    }
    if (receiver_closed_) return S_OK;
    error = GetLastError();
  }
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
  if (!new_data_ && !buffer_free_ && !receiver_closed_ && !mapping_) return;
  zyl::platform::NamedObjectBatch batch(names_[QVE_IPC_OBJECT_NEW_DATA]);
  for (HANDLE* h : {&new_data_, &buffer_free_, &receiver_closed_, &mapping_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
}
