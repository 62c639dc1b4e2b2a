// A stand-in for the discovery library in Ketterly's tests, following its
// contract: objects of a type with XML data whose Data/State text is their
// state (data that is not XML with a State element: 0x8007000D; an unknown id:
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND)), filtered enumeration (Name, Type,
// Computer, "*" for every computer) and events to advised sinks on a thread
// of its own. Objects live in this process only; Inject* adds objects of
// other computers as the agent would report them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/info/ketterly_discovery.h"

namespace zyl::ketterly::test {

class DiscoveryDouble : public IKetterlyDiscovery {
 public:
  DiscoveryDouble();
  ~DiscoveryDouble();

  HRESULT CreateObject(const WCHAR* type, const WCHAR* identity, const WCHAR* name,
                       const WCHAR* data, LONG* id) override;
  HRESULT UpdateObject(const WCHAR* type, const WCHAR* identity, LONG id,
                       const WCHAR* data) override;
  HRESULT RemoveObject(const WCHAR* type, const WCHAR* identity, LONG id) override;
  HRESULT EnumObjects(const WCHAR* identity, const WCHAR* filter,
                      const std::function<void(const DiscoveryObject&)>& each) override;
  HRESULT Advise(const WCHAR* identity, const WCHAR* filter, IKetterlyDiscoverySink* sink) override;
  HRESULT Unadvise(IKetterlyDiscoverySink* sink) override;

  // An object of another computer appears, changes or goes.
  LONG Inject(const std::u16string& computer, const std::u16string& name,
              const std::u16string& state);
  void InjectUpdate(LONG id, const std::u16string& state);
  void InjectRemove(LONG id);
  void InjectReconnect(const std::u16string& computer);
  std::vector<DiscoveryObject> Objects();
  // Waits until every event queued so far was delivered (bounded).
  bool Flush();

 private:
  void Queue(std::function<void()> event);
  void Run();
  static bool StateOf(const WCHAR* data, std::u16string* state);

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<LONG, DiscoveryObject> m_objects;
  std::vector<IKetterlyDiscoverySink*> m_sinks;
  std::deque<std::function<void()>> m_events;
  size_t m_queued = 0;
  size_t m_delivered = 0;
  LONG m_nextId = 100;
  bool m_stop = false;
  std::u16string m_computer;
  std::thread m_thread;
};

}  // namespace zyl::ketterly::test
