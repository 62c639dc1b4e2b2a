// The exports of the web bridge (libNesbrin.so): the web server's extension
// entry points, and the diagnosis link made when the library is loaded.
#include <cstring>
#include <memory>

#include "platform/apartment/com_apartment.h"
#include "platform/module/module.h"
#include "platform/webhost/http_extension.h"
#include "transport/http/bridge/bridge_dispatch.h"
#include "transport/http/bridge/bridge_info.h"
#include "transport/http/bridge/bridge_settings.h"
#include "transport/http/bridge/http_bridge_server.h"
#include "transport/http/bridge/pal_access.h"
#include "transport/http/bridge/request_thread_pool.h"
#include "transport/http/client/diagnosis_hook.h"

#define EXTENSION_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::unique_ptr<CRequestThreadPool> g_pool;

// The diagnosis information page: the session map (under the access
// lock), then the live responses (under the module lock).
std::u16string BridgeDiagnosisInfo() {
  const std::vector<std::pair<CPAL::SessionId, LONG>> sessions = CPAL::Get().Sessions();
  return nesbrin::FormatBridgeInfo(nesbrin::InfoSessions(sessions.begin(), sessions.end()),
                                   CHttpBridgeServer::ClientNames());
}

}  // namespace

EXTENSION_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    haskel::SetInfoPage(&BridgeDiagnosisInfo);
    haskel::OpenDiagnosis(u"Nesbrin");
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    haskel::CloseDiagnosis();
  }
  return TRUE;
}

EXTENSION_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  if (!version) return FALSE;
  nesbrin::ReadDispatchSettings();
  version->dwExtensionVersion = static_cast<DWORD>(HSE_VERSION_MAJOR) << 16 | HSE_VERSION_MINOR;
  std::strncpy(version->lpszExtensionDesc, "ZylWebBridge V1.0", HSE_MAX_EXT_DLL_NAME_LEN - 1);
  version->lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
  const nesbrin::PoolSettings settings = nesbrin::PoolSettings::Read();
  if (!settings.use_pool) {
    haskel::Trace(haskel::kInfo, 2, "Extension %s configured to not use thread pool.", "Nesbrin");
    return TRUE;
  }
  g_pool = std::make_unique<CRequestThreadPool>(settings.num_threads, settings.queue_size);
  if (!g_pool->Start()) {
    haskel::Trace(haskel::kError, 1, "GetExtensionVersionWrapper: Attempt to initialize %s.dll failed with error 0x%X.",
                  "Nesbrin", 8u);
    g_pool.reset();
    return FALSE;
  }
  haskel::Trace(haskel::kInfo, 2, "Successfully initialized thread pool. QueueSize=%d, NumThreads=%d.",
                static_cast<int>(settings.queue_size), static_cast<int>(settings.num_threads));
  return TRUE;
}

EXTENSION_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  if (!ecb) return HSE_STATUS_ERROR;
  if (g_pool) return g_pool->HttpExtensionProc(ecb);
  // The web server's thread joins the multithreaded apartment for the
  // provider's interfaces while it dispatches.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const DWORD status = nesbrin::DispatchRequest(ecb);
  if (SUCCEEDED(hr)) CoUninitialize();
  return status;
}

EXTENSION_EXPORT BOOL TerminateExtension(DWORD /*flags*/) {
  haskel::Trace(haskel::kInfo, 2, "Extension %s.dll terminating.", "Nesbrin");
  CPAL::Get().ReleaseWebPAL();
  CHttpBridgeServer::DisconnectAll();
  g_pool.reset();
  return TRUE;
}
