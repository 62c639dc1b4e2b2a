// CCLIENTDLLApp: the application object of the RPC client library: the
// table of its instances (id -> counted CCommunicationInstance), the id
// search for newly opened instances, and the default instance 0 that
// exists from load to unload.
//
// Ownership: one object per process, made when the library loads; the
// table holds one reference per instance and gives them back at unload.
// Threads: any application thread; the instance lock guards the table and
// the last id and is never held while a facade is called.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "central/access/brandock/brandock_comm_instance.h"
#include "platform/base/types.h"

inline constexpr uint16_t kNoInstanceId = 0xFFFF;
inline constexpr uint16_t kInstanceIdLimit = 65520;

class CCLIENTDLLApp {
 public:
  CCLIENTDLLApp();
  ~CCLIENTDLLApp();
  CCLIENTDLLApp(const CCLIENTDLLApp&) = delete;
  CCLIENTDLLApp& operator=(const CCLIENTDLLApp&) = delete;

  // The process's object (null before load and after unload).
  static CCLIENTDLLApp* Get();

  // The facade of an id with a new reference, or null.
  CCommunicationInstance* GetCommInstance(uint16_t id);
  // The next id not in the table (1 to 65519), or kNoInstanceId.
  uint16_t GetNextFreeCommInstanceID();
  // E_FAIL for a null facade or an id in use; on S_OK the table holds the
  // facade's first reference.
  HRESULT InsertIntoCommInstanceMap(uint16_t id, CCommunicationInstance* instance);
  // The facade taken out of the table (its reference passes to the caller).
  CCommunicationInstance* RemoveFromCommInstanceMap(uint16_t id);
  void ReleaseAllCommInstances();

  HRESULT OpenInstance(uint16_t* id_out);
  void CloseInstance(uint16_t id);

 private:
  std::mutex lock_;
  std::unordered_map<uint16_t, CCommunicationInstance*> table_;
  uint16_t last_id_ = 1;
};
