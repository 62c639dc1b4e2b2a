#include "central/access/rpc_client/rpc_client_trace.h"

#include <atomic>

namespace {
std::atomic<RpcClientDiagnosisSource> g_source{nullptr};
}  // namespace

void SetRpcClientDiagnosisSource(RpcClientDiagnosisSource source) { g_source.store(source); }

CDiagnosisBase* RpcClientDiagnosis() {
  RpcClientDiagnosisSource source = g_source.load();
  return source ? source() : nullptr;
}
