/*
 * Holds the process's discovery provider in one atomic pointer that starts at a built-in object
 * refusing all but Unadvise, so Discovery() can return a usable reference before any provider is
 * set.
 */
#include "central/info/ketterly_discovery.h"

#include <atomic>

#include "platform/base/errors.h"

namespace zyl::ketterly {
namespace {

class AbsentDiscovery : public IKetterlyDiscovery {
 public:
  HRESULT CreateObject(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, LONG*) override {
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT UpdateObject(const WCHAR*, const WCHAR*, LONG, const WCHAR*) override {
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT RemoveObject(const WCHAR*, const WCHAR*, LONG) override { return REGDB_E_CLASSNOTREG; }
  HRESULT EnumObjects(const WCHAR*, const WCHAR*,
                      const std::function<void(const DiscoveryObject&)>&) override {
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT Advise(const WCHAR*, const WCHAR*, IKetterlyDiscoverySink*) override {
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT Unadvise(IKetterlyDiscoverySink*) override { return S_FALSE; }
};

AbsentDiscovery g_absent;
std::atomic<IKetterlyDiscovery*> g_provider{&g_absent};

}  // namespace

IKetterlyDiscovery& Discovery() { return *g_provider.load(std::memory_order_acquire); }

// Null puts the built-in object back. The release store pairs with the acquire load in
// Discovery(), so a thread that gets the new pointer also sees the provider fully constructed.
void SetDiscovery(IKetterlyDiscovery* provider) {
  g_provider.store(provider ? provider : &g_absent, std::memory_order_release);
}

}  // namespace zyl::ketterly
