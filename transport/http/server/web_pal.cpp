#include "transport/http/server/web_pal.h"

#include "platform/base/guid.h"
#include "transport/http/server/http_pal_server.h"

STDMETHODIMP CWebPAL::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWebPAL)) {
    *ppv = static_cast<IWebPAL*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CWebPAL::AddRef() { return ++references_; }

STDMETHODIMP_(ULONG) CWebPAL::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

STDMETHODIMP CWebPAL::Connect(BSTR /*peer_name*/, BSTR client_name, IWebPALSink* sink, LONG session_handle) {
  return CHttpPalServer::Get().Connect(client_name, sink, session_handle);
}

STDMETHODIMP CWebPAL::Receive(LONG session_handle, LONG code, LONG length, UCHAR* data) {
  return CHttpPalServer::Get().Receive(session_handle, code, length, data);
}
