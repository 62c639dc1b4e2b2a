/*
 * Connects sinks to one process-wide discovery provider and passes property queries to it. A sink
 * remembers in advised_to_ the provider it was advised to, so unadvise reaches that same one even
 * after SetOdiDiscovery has replaced it.
 */
#include "central/client/odi_sink.h"

#include <atomic>

#include "platform/base/errors.h"

namespace {

std::atomic<IOdiDiscovery*> g_discovery{nullptr};

}  // namespace

void SetOdiDiscovery(IOdiDiscovery* discovery) {
  g_discovery.store(discovery, std::memory_order_release);
}

CODISink::~CODISink() { unadvise(); }

HRESULT CODISink::advise(const WCHAR* sink_name, const WCHAR* filter) {
  if (advised_to_) return S_FALSE;
  IOdiDiscovery* discovery = g_discovery.load(std::memory_order_acquire);
  if (!discovery) return REGDB_E_CLASSNOTREG;
  const HRESULT hr = discovery->Advise(this, sink_name, filter);
  // S_FALSE from the provider counts as success here, so such a sink is unadvised later as well.
  if (SUCCEEDED(hr)) advised_to_ = discovery;
  return hr;
}

HRESULT CODISink::unadvise() {
  IOdiDiscovery* discovery = advised_to_;
  if (!discovery) return S_FALSE;
  // Cleared before the call, so a failed Unadvise is not repeated by the destructor.
  advised_to_ = nullptr;
  return discovery->Unadvise(this);
}

HRESULT odi_getComputerInfo(const WCHAR* caller, const WCHAR* computer, const WCHAR* property,
                            std::u16string* text) {
  if (!computer || !property || !text) return E_INVALIDARG;
  IOdiDiscovery* discovery = g_discovery.load(std::memory_order_acquire);
  if (!discovery) return REGDB_E_CLASSNOTREG;
  return discovery->GetComputerInfo(caller, computer, property, text);
}

uint32_t odi_getComputerSecMode(const ODIComputerRecord* record) {
  return record ? record->security_mode : 0;
}
