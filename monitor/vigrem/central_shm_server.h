// CCentralShmServer: the monitor's server of the central shared-memory
// channel "ZYL-Central-Shm-Server" (request 1 create a global mapping,
// request 2 close the monitor's handle to it, request 3 UNC path to local
// path; records in common/ipc/shm_central_client.h).
//
// Only the system's own tables can be asked for: a name of the allow-list
// below at exactly its size, read-write. The monitor keeps each mapping it
// made for a requester until that requester closes it (request 2) or ends;
// request 2 closes only a handle made for the same requester. The outcome of
// a handled request travels in the reply's error field; the request's result
// is 0. A request of another length or operation gets no reply record and
// the result E_INVALIDARG.
//
// One object per monitor process, made before anything else of the program
// and destroyed at its exit; a second monitor process finds the channel
// served (0x800700B7) and runs without it.
#pragma once

#include <map>
#include <mutex>

#include "monitor/vigrem/shm_comm_server.h"

namespace vigrem {

struct AllowedMapping {
  const WCHAR* name;
  DWORD size;
};
// The mappings the channel creates on request.
const AllowedMapping* FindAllowedMapping(const WCHAR* name);

class CCentralShmServer : public CShmCommServer {
 public:
  // Mappings one requester may hold through the channel at a time.
  static constexpr size_t kMaxHandlesPerRequester = 16;

  CCentralShmServer();
  ~CCentralShmServer() override;

  // The result of starting the channel.
  HRESULT startResult() const { return m_hrStart; }

 protected:
  void onReceiveShmData(const void* data, DWORD length) override;

 private:
  void createMapping(zyl::CentralShmRequest& request);
  void closeMapping(zyl::CentralShmRequest& request);
  void uncToLocal(zyl::CentralShmRequest& request);
  // Closes the handles kept for requesters that have ended.
  void releaseEndedRequesters();

  HRESULT m_hrStart = static_cast<HRESULT>(0x80004005);  // not started
  std::map<uint64_t, DWORD> m_handles;  // handle value -> requester's process id
};

}  // namespace vigrem
