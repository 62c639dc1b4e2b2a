#include "central/client/peer_security.h"

#include <atomic>

#include "discovery/scarrow.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace corvale {

namespace {
std::atomic<PeerModeQuery> g_query{&QueryPeerModeText};
}  // namespace

HRESULT QueryPeerModeText(const WCHAR* caller, const WCHAR* computer, std::u16string* text) {
  if (!computer || !text) return E_INVALIDARG;
  BSTR answer = nullptr;
  const HRESULT hr = odi_getComputerInfo(caller, computer, u"SecMode", &answer);
  text->assign(SUCCEEDED(hr) && answer ? answer : u"");
  SysFreeString(answer);
  return hr;
}

PeerModeQuery PeerModeQueryInUse() { return g_query.load(std::memory_order_acquire); }

void SetPeerModeQuery(PeerModeQuery query) {
  g_query.store(query ? query : &QueryPeerModeText, std::memory_order_release);
}

}  // namespace corvale
