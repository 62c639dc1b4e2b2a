// The event sinks of the discovery library: OstrigSink, the COM object the
// agent calls for every discovery event, and CODISinkFilter, which decides
// in the subscriber's process which events reach the callback.
//
// Threads: the agent's calls arrive on COM's threads; the filter's lock
// guards its texts.
#pragma once

#include <mutex>
#include <string>

#include "discovery/odi_record.h"
#include "discovery/scarrow.h"

struct IOstrigEvents;

namespace zyl::discovery {

class CODISinkFilter {
 public:
  // Null or empty: everything passes. A text that does not parse: everything
  // passes and the parse failure is returned.
  HRESULT Set(const WCHAR* filter);
  bool MatchObject(const CODIRecord& record);
  bool MatchComputer(const CODIRecord& record);

  // Whether `value` passes the filter text `filter`: a wildcard ("" or "*"),
  // the whole text, or one of its space-separated words.
  static bool Matches(const std::u16string& filter, const std::optional<std::u16string>& value);

 private:
  std::mutex m_lock;
  std::u16string m_domain, m_computer, m_type, m_name, m_state, m_ip, m_mask, m_segment;
  bool m_matchAll = true;
};

// A new sink (one reference, the caller's) with its filter and callback.
IOstrigEvents* CreateOstrigSink(const WCHAR* filter, ODI_EVENT_CALLBACK callback, void* context);

// The event's name ("ODI_OBJECT_CREATED", …; "ODI_UNKNOWN_EVENT_ID").
const WCHAR* EventName(LONG event);

}  // namespace zyl::discovery
