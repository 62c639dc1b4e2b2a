/*
 * Counts references atomically; the release that reaches zero deletes the record.
 */
#include "transport/tcp/client_info.h"

#include "platform/thread/interlocked.h"

void CClientInfo::AddRef() { InterlockedIncrement(&references_); }

void CClientInfo::Release() {
  if (InterlockedDecrement(&references_) == 0) delete this;
}
