/*
 * Keeps one counted host pointer under a lock; a replaced host is released after the lock is
 * dropped, so its cleanup may call back here.
 */
#include "central/client/corvale_host.h"

#include <mutex>

namespace {

std::mutex g_host_lock;
ICorvaleHost* g_host = nullptr;

}  // namespace

void CorvaleSetHost(ICorvaleHost* host) {
  if (host) host->AddRef();
  ICorvaleHost* old;
  {
    std::lock_guard<std::mutex> lock(g_host_lock);
    old = g_host;
    g_host = host;
  }
  if (old) old->Release();
}

ICorvaleHost* CorvaleGetHost() {
  std::lock_guard<std::mutex> lock(g_host_lock);
  if (g_host) g_host->AddRef();
  return g_host;
}
