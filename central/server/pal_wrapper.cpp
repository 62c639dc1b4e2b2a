#include "central/server/pal_wrapper.h"

#include <string>

#include "central/common/service_frame.h"
#include "central/server/harbek_trace.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace {

// A REG_SZ value of at most kMaxValueChars characters with the terminator,
// read into a fresh buffer of the full size; empty when missing, of another
// type or too long.
std::u16string ReadText(const std::u16string& key, const WCHAR* value) {
  WCHAR buffer[HarbekPALWrapper::kMaxValueChars] = {};
  DWORD bytes = sizeof buffer;
  LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ, nullptr,
                            buffer, &bytes);
  if (st != ERROR_SUCCESS) return {};
  buffer[HarbekPALWrapper::kMaxValueChars - 1] = 0;
  return std::u16string(buffer);
}

}  // namespace

std::u16string HarbekPALWrapper::ProtocolKey(uint16_t protocol_id) {
  return zyl::platform::FormatW(u"%ls\\Protocols\\%i", kProtocolsKey, static_cast<int>(protocol_id));
}

std::string HarbekPALWrapper::AcceptedLibraryPath(const std::u16string& text) {
  return zyl::platform::LibraryPathInLibraryDirectory(zyl::platform::Utf16ToUtf8Lossy(text));
}

HarbekPALWrapper::HarbekPALWrapper(uint16_t protocol_id, uint32_t protocol_flag)
    : protocol_id_(protocol_id), protocol_flag_(protocol_flag) {
  HarbekTrace(kTraceInfo, 2, u"<QVE> start c\u00B4tor HarbekPALWrapper (PALProtocolFlag=0x%08X) (this=0x%p)",
              protocol_flag_, this);
  loaded_ = LoadFunctions();
  HarbekTrace(kTraceInfo, 2,
              u"<QVE> end c\u00B4tor HarbekPALWrapper (PALProtocolFlag=0x%08X) (%ls) (this=0x%p)",
              protocol_flag_, name_.c_str(), this);
}

HarbekPALWrapper::~HarbekPALWrapper() {
  HarbekTrace(kTraceInfo, 2,
              u"<QVE> start d\u00B4tor HarbekPALWrapper (PALProtocolFlag=0x%08X) (%ls) (this=0x%p)",
              protocol_flag_, name_.c_str(), this);
  if (loaded_) {
    HarbekTrace(kTraceInfo, 4,
                u"<QVE> HarbekPALWrapper: Unload PAL Server.DLL <%ls> (PALProtocolFlag=0x%08X) "
                u"(%ls) (this=0x%p)",
                library_file_.c_str(), protocol_flag_, name_.c_str(), this);
  }
  library_.Unbind();
  listen_ = nullptr;
  stop_listen_ = nullptr;
  server_send_ = nullptr;
  get_info_ = nullptr;
  HarbekTrace(kTraceInfo, 2, u"<QVE> end d\u00B4tor HarbekPALWrapper (PALProtocolFlag=0x%08X) (this=0x%p)",
              protocol_flag_, this);
}

ULONG HarbekPALWrapper::AddRef() { return ++refs_; }

ULONG HarbekPALWrapper::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT HarbekPALWrapper::ReadProtocolKey() {
  name_.clear();
  library_file_.clear();
  const std::u16string key = ProtocolKey(protocol_id_);
  library_file_ = ReadText(key, u"ServerDLL64");
  name_ = ReadText(key, u"Name");
  return !library_file_.empty() && !name_.empty() ? S_OK : PAL_E_PROTOCOL_UNAVAILABLE;
}

bool HarbekPALWrapper::LoadFunctions() {
  if (loaded_) return true;
  if (ReadProtocolKey() == S_OK) {
    using zyl::platform::OptionalEntry;
    using zyl::platform::RequiredEntry;
    const zyl::platform::LibraryEntryPoint entries[] = {
        RequiredEntry("PAL_Listen", &listen_),
        RequiredEntry("PAL_StopListen", &stop_listen_),
        OptionalEntry("PAL_ServerSend", &server_send_),
        OptionalEntry("PAL_ServerGetConnectionInfo", &get_info_),
    };
    const HRESULT hr = library_.Bind(std::u16string_view(library_file_), entries);
    if (FAILED(hr)) {
      const std::u16string why = zyl::platform::Utf8ToUtf16Lossy(library_.failure());
      HarbekTrace(kTraceError, 4,
                  u"<QVE> HarbekPALWrapper: PAL Server DLL <%ls> not bound (hr=%08X): %ls "
                  u"(PALProtocolFlag=0x%08X)",
                  library_file_.c_str(), hr, why.c_str(), protocol_flag_);
    }
    loaded_ = SUCCEEDED(hr);
  }
  HarbekTrace(kTraceInfo, 4,
              loaded_ ? u"<QVE> HarbekPALWrapper: Load PAL Server DLL <%ls> ok  "
                        u"(PALProtocolFlag=0x%08X) (%ls) (this=0x%p)"
                      : u"<QVE> HarbekPALWrapper: Load PAL Server DLL <%ls> failed  "
                        u"(PALProtocolFlag=0x%08X) (%ls) (this=0x%p)",
              library_file_.c_str(), protocol_flag_, name_.c_str(), this);
  return loaded_;
}

HRESULT HarbekPALWrapper::IsLoaded() const { return loaded_ ? S_OK : PAL_E_PROTOCOL_UNAVAILABLE; }

HRESULT HarbekPALWrapper::StartListen(const WCHAR* endpoint, PalServerCallback callback,
                                      PalAllocFunction alloc, PalFreeFunction free_fn,
                                      ULONG64 context, ULONG64* listen_handle) {
  if (listen_handle == nullptr) {
    HarbekTrace(kTraceError, 4, u"HarbekPALWrapper: StartListen invalid arg phListen");
    return E_INVALIDARG;
  }
  HRESULT hr = E_INVALIDARG;
  if (listen_ != nullptr) {
    free_fn_.store(free_fn);
    if (endpoint != nullptr) {
      hr = listen_(endpoint, callback, alloc, free_fn, context, listen_handle);
    } else {
      std::u16string used = ReadText(ProtocolKey(protocol_id_), u"UsedEndpoint");
      hr = listen_(used.empty() ? nullptr : used.c_str(), callback, alloc, free_fn, context,
                   listen_handle);
    }
  }
  HarbekTrace(kTraceInfo, 4,
              u"<QVE> HarbekPALWrapper: StartListen (%ls) (hr=%08X) (PALProtocolFlag=0x%08X) (%ls) "
              u"(this=0x%p) (handle=0x0%X)",
              endpoint != nullptr ? endpoint : u"", hr, protocol_flag_, name_.c_str(), this,
              static_cast<unsigned>(*listen_handle));
  return hr;
}

HRESULT HarbekPALWrapper::StopListen(ULONG64 listen_handle) {
  HRESULT hr = stop_listen_ != nullptr ? stop_listen_(listen_handle) : E_FAIL;
  HarbekTrace(kTraceInfo, 4,
              u"<QVE> HarbekPALWrapper: StopListen (hr=%08X) (PALProtocolFlag=0x%08X) (%ls) "
              u"(handle=0x0%X) (this=0x%p)",
              hr, protocol_flag_, name_.c_str(), static_cast<unsigned>(listen_handle), this);
  return hr;
}

HRESULT HarbekPALWrapper::SendData(ULONG64 listen_handle, DWORD client_id, void* data,
                                   DWORD length) {
  HRESULT hr = E_FAIL;
  if (server_send_ != nullptr) {
    hr = server_send_(listen_handle, client_id, data, length);
  } else if (PalFreeFunction free_fn = free_fn_.load(); free_fn != nullptr && data != nullptr) {
    // The buffer was handed over: release it as the provider would have.
    free_fn(data);
  }
  HarbekTrace(kTraceInfo, 4,
              u"<QVE> HarbekPALWrapper: SendData (hr=%08X) (handle=0x0%X) (ClientID=0x%08X) "
              u"(PALProtocolFlag=0x%08X) (%ls) (this=0x%p)",
              hr, static_cast<unsigned>(listen_handle), client_id, protocol_flag_, name_.c_str(),
              this);
  return hr;
}

HRESULT HarbekPALWrapper::GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code,
                                            VARIANT* out) {
  if (out == nullptr) return E_FAIL;
  if (code == kInfoProtocolFlag) {
    VariantInit(out);
    out->vt = VT_I4;
    out->lVal = static_cast<LONG>(protocol_flag_);
    return S_OK;
  }
  if (code == kInfoProtocolName) {
    VariantInit(out);
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocString(name_.c_str());
    return out->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  return get_info_ != nullptr ? get_info_(listen_handle, client_id, code, out) : E_FAIL;
}
