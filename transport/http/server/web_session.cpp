#include "transport/http/server/web_session.h"

#include <cstring>

#include "platform/base/utf.h"
#include "platform/base/win_time.h"

const BYTE* ConnectPadding() {
  static const struct Padding {
    BYTE bytes[kConnectPaddingLength];
    Padding() {
      std::memset(bytes, 'x', sizeof bytes - 1);
      bytes[sizeof bytes - 1] = 0;
    }
  } padding;
  return padding.bytes;
}

CWebSession::CWebSession(ULONG64 listen_handle, LONG handle, IWebPALSink* sink, std::u16string client_name)
    : listen_handle_(listen_handle),
      handle_(handle),
      client_name_(std::move(client_name)),
      sink_(sink),
      last_send_(GetTickCount()),
      last_echo_(last_send_) {
  if (sink_) sink_->AddRef();
}

CWebSession::~CWebSession() {
  if (sink_) sink_->Release();
}

std::string CWebSession::ClientNameA() const { return zyl::platform::Utf16ToUtf8Lossy(client_name_); }

HRESULT CWebSession::SendAsyncResponse(LONG code, LONG value, LONG length, const BYTE* data) {
  IWebPALSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    sink = sink_;
    if (sink) sink->AddRef();
  }
  if (!sink) return E_FAIL;
  BYTE none = 0;
  if (length == 0 && !data) data = &none;
  const HRESULT hr = sink->OnAsyncResponse(code, value, length, const_cast<BYTE*>(data));
  sink->Release();
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> lock(lock_);
    send_count_ = send_count_ == 0xFFFFFFFFu ? 1 : send_count_ + 1;
    last_send_ = GetTickCount();
  }
  return hr;
}

HRESULT CWebSession::Reconnect(IWebPALSink* sink) {
  const HRESULT hr = sink->OnAsyncResponse(-6, handle_, kConnectPaddingLength, const_cast<BYTE*>(ConnectPadding()));
  if (FAILED(hr)) return hr;
  sink->AddRef();
  IWebPALSink* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    old = sink_;
    sink_ = sink;
    send_count_ = 1;
    last_send_ = GetTickCount();
  }
  if (old) old->Release();
  return hr;
}

DWORD CWebSession::SendCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return send_count_;
}
DWORD CWebSession::LastSend() {
  std::lock_guard<std::mutex> lock(lock_);
  return last_send_;
}
DWORD CWebSession::LastEcho() {
  std::lock_guard<std::mutex> lock(lock_);
  return last_echo_;
}
void CWebSession::SetLastEcho(DWORD tick) {
  std::lock_guard<std::mutex> lock(lock_);
  last_echo_ = tick;
}
