// A transport provider for the server's tests. HarbekFakePal exports the
// four server entry points; HarbekFakePalPartial (FAKE_PAL_PARTIAL) only
// PAL_Listen and PAL_StopListen. Listening on endpoint E creates the file
// <ZYL_ROOT>/fakepal/E (removed again by PAL_StopListen), so that a test
// sees from outside which protocols a server process listens on.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "transport/pal_provider.h"

namespace {

std::mutex g_lock;
std::map<ULONG64, std::string> g_listens;  // handle -> marker file
ULONG64 g_next_handle = 0x100;
std::u16string g_last_endpoint = u"(none)";
std::atomic<int> g_listen_calls{0};

std::string MarkerFile(const std::u16string& endpoint) {
  const char* root = std::getenv("ZYL_ROOT");
  if (root == nullptr || endpoint.empty()) return {};
  std::string dir = std::string(root) + "/fakepal";
  ::mkdir(dir.c_str(), 0770);
  return dir + "/" + zyl::platform::Utf16ToUtf8Lossy(endpoint);
}

}  // namespace

extern "C" {

HRESULT PAL_Listen(LPCWSTR endpoint, PalServerCallback, PalAllocFunction, PalFreeFunction,
                   ULONG64, ULONG64* listen_handle) {
  if (listen_handle == nullptr) return PAL_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_lock);
  ++g_listen_calls;
  g_last_endpoint = endpoint != nullptr ? std::u16string(endpoint) : u"(null)";
  std::string marker = MarkerFile(endpoint != nullptr ? endpoint : u"");
  if (!marker.empty()) {
    if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
  }
  *listen_handle = g_next_handle++;
  g_listens[*listen_handle] = marker;
  return S_OK;
}

HRESULT PAL_StopListen(ULONG64 listen_handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto found = g_listens.find(listen_handle);
  if (found == g_listens.end()) return PAL_E_INVALID_ARG;
  if (!found->second.empty()) ::unlink(found->second.c_str());
  g_listens.erase(found);
  return S_OK;
}

#ifndef FAKE_PAL_PARTIAL
HRESULT PAL_ServerSend(ULONG64 listen_handle, DWORD, void* data, DWORD) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_listens.find(listen_handle) == g_listens.end()) return PAL_E_INVALID_ARG;
  std::free(data);
  return S_OK;
}

HRESULT PAL_ServerGetConnectionInfo(ULONG64, DWORD client_id, DWORD info_code, VARIANT* value) {
  if (value == nullptr) return PAL_E_INFO_INVALID_ARG;
  VariantInit(value);
  value->vt = VT_UI4;
  value->ulVal = client_id * 1000 + info_code;
  return S_OK;
}
#endif

// Inspection by the tests.
int FakePal_ListenCalls() { return g_listen_calls.load(); }
void FakePal_LastEndpoint(WCHAR* buffer, DWORD chars) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::u16string text = g_last_endpoint.substr(0, chars - 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
}
int FakePal_ActiveListens() {
  std::lock_guard<std::mutex> lock(g_lock);
  return static_cast<int>(g_listens.size());
}

}  // extern "C"
