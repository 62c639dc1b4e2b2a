#include "common/ipc/pipe_server_client.h"

#include "platform/base/handle_table.h"
#include "platform/files/file_api.h"
#include "platform/pipe/named_pipe.h"

namespace zyl {

CPipeServerClient::CPipeServerClient(HANDLE instance, CPipeServer* server)
    : m_hPipe(instance), m_pServer(server) {}

CPipeServerClient::~CPipeServerClient() {
  FlushFileBuffers(m_hPipe);
  DisconnectNamedPipe(m_hPipe);
  CloseHandle(m_hPipe);
}

}  // namespace zyl
