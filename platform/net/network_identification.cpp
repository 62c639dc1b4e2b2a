/*
 * Classifies one link from a fresh kernel snapshot plus a process-wide record of when its carrier
 * was first seen standing. ReadNetworkClassOfLink finds the link and asks CarrierAge for the time
 * since then. That clock starts with the first call that sees the carrier, so this call can report
 * no more than "identifying", and a caller has to ask again later.
 */
#include "platform/net/network_identification.h"

#include <linux/if_addr.h>
#include <net/if.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/errors.h"
#include "platform/net/net_links.h"

namespace zyl::platform {

namespace {

constexpr unsigned kLowerUp = 0x10000;  // IFF_LOWER_UP: the driver reports carrier

struct CarrierSeen {
  // The kernel's carrier change count when `since` was taken; a different count makes the time
  // worthless.
  uint32_t changes;
  std::chrono::steady_clock::time_point since;
};

std::mutex g_seen_lock;
// Call with g_seen_lock held. The map is never destroyed, so threads still running at process exit
// can use it.
std::map<int, CarrierSeen>& Seen() {
  static auto* seen = new std::map<int, CarrierSeen>();
  return *seen;
}

// How long the carrier of `link` has stood as this process saw it.
std::chrono::milliseconds CarrierAge(const NetAdapter& link, bool carrier) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(g_seen_lock);
  auto& seen = Seen();
  if (!carrier) {
    // Forgetting the link makes a returning carrier start again from zero.
    seen.erase(link.index);
    return std::chrono::milliseconds(0);
  }
  auto found = seen.find(link.index);
  // The count exposes a drop that happened between two calls. With 4 stored and 6 read now, the
  // carrier went and came back unseen, so the age restarts at 0.
  if (found == seen.end() || found->second.changes != link.carrier_changes) {
    seen[link.index] = {link.carrier_changes, now};
    return std::chrono::milliseconds(0);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - found->second.since);
}

}  // namespace

HRESULT ReadNetworkClassOfLink(int index, unsigned* network_class) {
  if (network_class == nullptr) return E_POINTER;
  std::vector<NetAdapter> links;
  const DWORD error = ReadNetlinkAdapters(&links);
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  for (const NetAdapter& link : links) {
    if (link.index != index) continue;
    const bool carrier = (link.flags & IFF_UP) && (link.flags & kLowerUp);
    // Runs before the carrier check because it also has to clear the record of a link that lost
    // its carrier.
    const auto age = CarrierAge(link, carrier);
    if (!carrier) return S_FALSE;
    bool settled_address = false;
    // One address past duplicate detection is enough; others may still be tentative or have failed
    // it.
    for (const NetAdapter::Ipv4& ip : link.ipv4) {
      if (!(ip.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))) settled_address = true;
    }
    *network_class = settled_address && age >= std::chrono::milliseconds(kCarrierSettleMs)
                         ? kNetworkIdentified
                         : kNetworkIdentifying;
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

}  // namespace zyl::platform
