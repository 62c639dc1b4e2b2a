#include "proxystub/proxy/rpc_client_dll.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/registry/computer_name.h"
#include "platform/apartment/activation.h"
#include "platform/base/utf.h"
#include "platform/module/library_binding.h"
#include "proxystub/proxy/one_rpc.h"
#include "proxystub/core/proxy_trace.h"

namespace zyl::ferrox {
namespace {

std::mutex g_library_mu;
std::u16string g_layer_library = u"Tibbert_x64.dll";

std::u16string LayerLibrary() {
  std::lock_guard<std::mutex> lock(g_library_mu);
  return g_layer_library;
}
constexpr uint32_t kConnectTimeout = 30000;
constexpr size_t kMaxApplicationName = 99;

std::mutex g_context_mu;
std::map<uint32_t, CRPCClientDLL*> g_contexts;  // one reference each
uint32_t g_next_context = 0;

void* Allocate(uint32_t size) { return std::malloc(size ? size : 1); }
void Free(void* block) { std::free(block); }

}  // namespace

CRPCClientDLL::CRPCClientDLL(uint32_t protocol, const std::u16string& server, const std::u16string& progid,
                             uint16_t connection_type, const GUID& instance)
    : instance_(instance),
      connection_type_(MapConnectionType(connection_type)),
      progid_(progid),
      server_(server),
      protocol_(protocol) {}

CRPCClientDLL::~CRPCClientDLL() {
  UnregisterContext();
  Disconnect();
  std::lock_guard<std::mutex> lock(layer_mu_);
  if (library_) FreeLibrary(library_);
}

ULONG CRPCClientDLL::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void CRPCClientDLL::SetLayerLibrary(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(g_library_mu);
  g_layer_library = name;
}

uint16_t CRPCClientDLL::MapConnectionType(uint16_t type) {
  switch (type) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return 0;
  }
}

bool CRPCClientDLL::Matches(uint32_t protocol, const std::u16string& server, const std::u16string& progid,
                            uint16_t connection_type, const GUID& instance) const {
  return protocol == protocol_ && MapConnectionType(connection_type) == connection_type_ && progid == progid_ &&
         server == server_ && instance == instance_;
}

bool CRPCClientDLL::Load() {
  std::lock_guard<std::mutex> lock(layer_mu_);
  if (library_) return true;
  const std::u16string name = LayerLibrary();
  using zyl::platform::RequiredEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("CAL_ClientInitialize", &initialize_),
      RequiredEntry("CAL_ClientUnInitialize", &uninitialize_),
      RequiredEntry("CAL_Connect", &connect_),
      RequiredEntry("CAL_Disconnect", &disconnect_),
      RequiredEntry("CAL_ClientSendSync", &send_sync_),
      RequiredEntry("CAL_ClientSendAsync", &send_async_),
      RequiredEntry("CAL_ClientGetConnectionInfo", &connection_info_),
  };
  zyl::platform::LibraryBinding binding;
  if (FAILED(binding.Bind(std::u16string_view(name), entries, zyl::platform::LibraryPlace::kAsNamed))) {
    const std::u16string why = zyl::platform::Utf8ToUtf16Lossy(binding.failure());
    ProxyTrace(1, u"CRPCClientDLL::Load - the access layer is not bound: %ls", why.c_str());
    return false;
  }
  // The reference goes with the functions; the destructor gives it back.
  library_ = binding.Detach();
  return true;
}

void CRPCClientDLL::CloseHandleLocked() {
  if (handle_ != kCalNoHandle && disconnect_) disconnect_(handle_);
  handle_ = kCalNoHandle;
  if (initialized_ && uninitialize_) uninitialize_();
  initialized_ = false;
  connected_ = false;
  connection_id_ = 0;
}

bool CRPCClientDLL::Connect() {
  ProxyTrace(4, u"CRPCClientDLL:Connect Server:%ls ProgId:%ls", server_.c_str(), progid_.c_str());
  if (connected_) return true;
  if (!Load()) return false;
  WCHAR computer[64] = {};
  DWORD size = 63;
  std::u16string application = GetComputerNameW(computer, &size) ? std::u16string(computer) : u"???";
  application += u"->CGenericProxy->";
  application += server_;
  if (application.size() > kMaxApplicationName) application.resize(kMaxApplicationName);

  std::lock_guard<std::mutex> lock(layer_mu_);
  // A connection that was lost is closed before a new one is opened.
  CloseHandleLocked();
  if (FAILED(initialize_())) return false;
  initialized_ = true;
  GUID cls = instance_;
  if (cls == GUID{} && FAILED(CLSIDFromProgID(progid_.c_str(), &cls))) cls = GUID{};
  std::u16string class_text = platform::FormatGuid(cls, platform::GuidForm::kPlainUpper);
  if (server_.empty()) {
    CloseHandleLocked();
    return false;
  }
  const uint32_t context = RegisterContext();
  const uint32_t losses = losses_;
  uint64_t handle = kCalNoHandle;
  HRESULT hr = connect_(server_.c_str(), nullptr, class_text.c_str(), application.c_str(), connection_type_,
                        LayerCallback, Allocate, Free, 0, context, kConnectTimeout, 0, &handle, 1);
  if (FAILED(hr)) {
    ProxyTrace(2, u"CRPCClientDLL:Connect Server:%ls ProgId:%ls failed, hr:0x%08x", server_.c_str(),
               progid_.c_str(), static_cast<unsigned>(hr));
    CloseHandleLocked();
    return false;
  }
  handle_ = handle;
  connection_id_ = static_cast<uint32_t>(handle);
  connected_ = true;
  // A loss that the layer reported before its connect returned stands
  // (whichever of the two sets the flag last).
  if (losses_ != losses) {
    connected_ = false;
    ProxyTrace(2, u"CRPCClientDLL:Connect Server:%ls ProgId:%ls lost while connecting", server_.c_str(),
               progid_.c_str());
  }
  return connected_;
}

void CRPCClientDLL::Disconnect() {
  UnregisterContext();
  ProxyTrace(4, u"CRPCClientDLL:Disconnect Server:%ls, ProgId:%ls", server_.c_str(), progid_.c_str());
  std::lock_guard<std::mutex> lock(layer_mu_);
  CloseHandleLocked();
}

bool CRPCClientDLL::Send(const void* data, uint32_t length, bool synchronous) {
  if (!connected_ || !data) return false;
  std::lock_guard<std::mutex> lock(layer_mu_);
  if (handle_ == kCalNoHandle) return false;
  const uint32_t compress = CompressArgument(length);
  HRESULT hr = synchronous ? send_sync_(handle_, compress, data, length, nullptr, nullptr, 0)
                           : send_async_(handle_, compress, data, length, 0, nullptr, 0);
  return SUCCEEDED(hr);
}

int CRPCClientDLL::OnReceive(uint32_t value, const void* data, uint32_t length, uint64_t event) {
  ClientMessage message;
  if (data && length) {
    message.length = length;
    message.data = data;
  } else {
    message.kind = event;
  }
  ClientReceiveCallback callback = nullptr;
  COneRPC* channel = nullptr;
  {
    std::lock_guard<std::mutex> lock(channel_mu_);
    callback = callback_;
    channel = channel_;
    if (channel) channel->AddRef();
  }
  int handled = 0;
  if (callback && channel) handled = callback(nullptr, value, &message, channel);
  if (channel) channel->Release();
  return handled;
}

void CRPCClientDLL::SetCallback(ClientReceiveCallback callback, COneRPC* channel) {
  if (channel) channel->AddRef();
  COneRPC* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(channel_mu_);
    old = std::exchange(channel_, channel);
    callback_ = callback;
  }
  if (old) old->Release();
}

COneRPC* CRPCClientDLL::GetChannel() {
  std::lock_guard<std::mutex> lock(channel_mu_);
  if (channel_) channel_->AddRef();
  return channel_;
}

uint32_t CRPCClientDLL::RegisterContext() {
  std::lock_guard<std::mutex> lock(g_context_mu);
  if (context_) return context_;
  uint32_t id = g_next_context;
  while (id == 0 || g_contexts.count(id)) ++id;
  AddRef();
  g_contexts[id] = this;
  g_next_context = id == 0xFFFFFFFFu ? 1 : id + 1;
  context_ = id;
  return id;
}

void CRPCClientDLL::UnregisterContext() {
  CRPCClientDLL* registered = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_context_mu);
    const uint32_t id = context_.exchange(0);
    auto it = g_contexts.find(id);
    if (id && it != g_contexts.end()) {
      registered = it->second;
      g_contexts.erase(it);
    }
  }
  if (registered) registered->Release();
}

CRPCClientDLL* CRPCClientDLL::FromContext(uint32_t context) {
  std::lock_guard<std::mutex> lock(g_context_mu);
  auto it = g_contexts.find(context);
  if (it == g_contexts.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

HRESULT CRPCClientDLL::LayerCallback(uint32_t handle, uint16_t event, uint64_t context, void* data, uint32_t length,
                                     void*, void*) {
  if (context == 0 || context > 0xFFFFFFFFu) return E_UNEXPECTED;
  CRPCClientDLL* client = FromContext(static_cast<uint32_t>(context));
  if (!client) return E_UNEXPECTED;
  int handled = 1;
  if (event == CAL_EVENT_CONNECTION_LOST) {
    // Down before the channel hears of it: what the channel sets from the
    // connect's result afterwards looks at this first.
    ++client->losses_;
    client->connected_ = false;
    handled = client->OnReceive(handle, nullptr, 0, kEventConnectionLost);
  } else if (event == CAL_EVENT_DATA) {
    handled = client->OnReceive(handle, data, length, 0);
  }
  client->Release();
  return handled ? S_OK : E_FAIL;
}

}  // namespace zyl::ferrox
