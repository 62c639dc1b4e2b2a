/*
 * Keeps discovery objects in a map and reports each change to the advised sinks from one delivery
 * thread. A call that changes an object queues one event per sink under the same hold of m_lock,
 * so events arrive in the order of the changes. Run takes them off the queue and calls the sinks
 * with the lock released. Flush compares the counts of queued and delivered events, which lets a
 * test wait for the effects of its earlier calls.
 */
#include "central/info/tests/discovery_double.h"

#include "central/info/guid_object.h"
#include "platform/base/errors.h"
#include "platform/registry/computer_name.h"

namespace zyl::ketterly::test {

namespace {

// Looks for the first opening tag that is exactly the name in angle brackets, so a tag with
// attributes is not found. For the name State the text begins 7 characters after the start of the
// tag: 5 letters and 2 brackets. An absent element and an empty one both give an empty text;
// HasElement tells them apart.
std::u16string Element(const std::u16string& xml, const std::u16string& name) {
  auto open = xml.find(u"<" + name + u">");
  if (open == std::u16string::npos) return {};
  open += name.size() + 2;
  auto close = xml.find(u"</" + name + u">", open);
  return close == std::u16string::npos ? std::u16string() : xml.substr(open, close - open);
}

bool HasElement(const std::u16string& xml, const std::u16string& name) {
  return xml.find(u"<" + name + u">") != std::u16string::npos;
}

}  // namespace

DiscoveryDouble::DiscoveryDouble() {
  WCHAR name[16] = {};
  DWORD size = 16;
  GetComputerNameW(name, &size);
  m_computer = name;
  m_thread = std::thread([this] { Run(); });
}

DiscoveryDouble::~DiscoveryDouble() {
  {
    std::lock_guard guard(m_lock);
    // Set under the lock so that Run cannot miss it between its test and its wait. Run looks at it
    // before it takes an event, so events still queued are dropped.
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

bool DiscoveryDouble::StateOf(const WCHAR* data, std::u16string* state) {
  if (!data || data[0] != u'<') return false;
  std::u16string text(data);
  if (!HasElement(text, u"Data") || !HasElement(text, u"State")) return false;
  *state = Element(Element(text, u"Data"), u"State");
  return true;
}

// The caller holds m_lock, which is not recursive. Run and Flush wait on the same condition
// variable, hence notify_all.
void DiscoveryDouble::Queue(std::function<void()> event) {
  m_events.push_back(std::move(event));
  ++m_queued;
  m_changed.notify_all();
}

void DiscoveryDouble::Run() {
  std::unique_lock guard(m_lock);
  for (;;) {
    m_changed.wait(guard, [&] { return m_stop || !m_events.empty(); });
    if (m_stop) return;
    auto event = std::move(m_events.front());
    m_events.pop_front();
    guard.unlock();
    // Runs without the lock so that a sink may call back into this object. The event counts as
    // delivered only after it has returned.
    event();
    guard.lock();
    ++m_delivered;
    m_changed.notify_all();
  }
}

bool DiscoveryDouble::Flush() {
  std::unique_lock guard(m_lock);
  // Events queued after this point are not waited for. Called from a sink, this would wait its
  // full 10 seconds and give false, because the sink's own event is not yet counted.
  size_t target = m_queued;
  return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_delivered >= target; });
}

HRESULT DiscoveryDouble::CreateObject(const WCHAR* type, const WCHAR*, const WCHAR* name,
                                      const WCHAR* data, LONG* id) {
  if (!id) return E_POINTER;
  std::u16string state;
  if (!StateOf(data, &state)) return static_cast<HRESULT>(0x8007000D);
  std::u16string objectName = name ? std::u16string(name) : std::u16string();
  // The name may come as plain text or as XML with a Name element.
  if (HasElement(objectName, u"Name")) objectName = Element(objectName, u"Name");
  std::lock_guard guard(m_lock);
  DiscoveryObject object{m_nextId++, type, objectName, m_computer, state, true};
  m_objects[object.id] = object;
  *id = object.id;
  // The event holds a copy, so a sink sees the object as it was at this change even if it changes
  // again before delivery.
  for (auto* sink : m_sinks) Queue([sink, object] { sink->OnCreateObject(object); });
  return S_OK;
}

HRESULT DiscoveryDouble::UpdateObject(const WCHAR*, const WCHAR*, LONG id, const WCHAR* data) {
  std::u16string state;
  if (!StateOf(data, &state)) return static_cast<HRESULT>(0x8007000D);
  std::lock_guard guard(m_lock);
  auto it = m_objects.find(id);
  if (it == m_objects.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  it->second.state = state;
  for (auto* sink : m_sinks) Queue([sink, object = it->second] { sink->OnUpdateObject(object); });
  return S_OK;
}

HRESULT DiscoveryDouble::RemoveObject(const WCHAR*, const WCHAR*, LONG id) {
  std::lock_guard guard(m_lock);
  auto it = m_objects.find(id);
  if (it == m_objects.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  DiscoveryObject object = it->second;
  m_objects.erase(it);
  for (auto* sink : m_sinks) Queue([sink, object] { sink->OnRemoveObject(object); });
  return S_OK;
}

HRESULT DiscoveryDouble::EnumObjects(const WCHAR*, const WCHAR* filter,
                                     const std::function<void(const DiscoveryObject&)>& each) {
  std::u16string text(filter ? filter : u"");
  if (!HasElement(text, u"Filter")) return static_cast<HRESULT>(0x8007000D);
  const std::u16string name = Element(text, u"Name"), type = Element(text, u"Type"),
                       computer = Element(text, u"Computer");
  std::vector<DiscoveryObject> matches;
  {
    std::lock_guard guard(m_lock);
    for (auto& [id, object] : m_objects) {
      // An empty or absent filter element restricts nothing. Name and Computer are compared
      // without regard to case, Type exactly.
      if (!name.empty() && !EqualsNoCase(name.c_str(), object.name.c_str())) continue;
      if (!type.empty() && type != object.type) continue;
      if (!computer.empty() && computer != u"*" &&
          !EqualsNoCase(computer.c_str(), object.computer.c_str()))
        continue;
      matches.push_back(object);
    }
  }
  // Runs on copies after the lock is released, so the callback may itself create, update or remove
  // objects.
  for (auto& object : matches) each(object);
  return S_OK;
}

HRESULT DiscoveryDouble::Advise(const WCHAR*, const WCHAR*, IKetterlyDiscoverySink* sink) {
  std::lock_guard guard(m_lock);
  for (auto* s : m_sinks)
    if (s == sink) return S_FALSE;
  m_sinks.push_back(sink);
  return S_OK;
}

HRESULT DiscoveryDouble::Unadvise(IKetterlyDiscoverySink* sink) {
  std::lock_guard guard(m_lock);
  // Stops new events only: those already queued keep the pointer, so the sink has to live until
  // they are delivered.
  std::erase(m_sinks, sink);
  return S_OK;
}

LONG DiscoveryDouble::Inject(const std::u16string& computer, const std::u16string& name,
                             const std::u16string& state) {
  std::lock_guard guard(m_lock);
  // The state is taken as plain text, not XML. The id comes from the counter CreateObject uses, so
  // UpdateObject and RemoveObject accept it too.
  DiscoveryObject object{m_nextId++, u"KetterlyODIType", name, computer, state, true};
  m_objects[object.id] = object;
  for (auto* sink : m_sinks) Queue([sink, object] { sink->OnCreateObject(object); });
  return object.id;
}

void DiscoveryDouble::InjectUpdate(LONG id, const std::u16string& state) {
  std::lock_guard guard(m_lock);
  auto it = m_objects.find(id);
  if (it == m_objects.end()) return;
  it->second.state = state;
  for (auto* sink : m_sinks) Queue([sink, object = it->second] { sink->OnUpdateObject(object); });
}

void DiscoveryDouble::InjectRemove(LONG id) {
  std::lock_guard guard(m_lock);
  auto it = m_objects.find(id);
  if (it == m_objects.end()) return;
  DiscoveryObject object = it->second;
  m_objects.erase(it);
  for (auto* sink : m_sinks) Queue([sink, object] { sink->OnRemoveObject(object); });
}

void DiscoveryDouble::InjectReconnect(const std::u16string& computer) {
  std::lock_guard guard(m_lock);
  for (auto* sink : m_sinks)
    Queue([sink, computer] { sink->OnComputerReconnected(computer.c_str()); });
}

std::vector<DiscoveryObject> DiscoveryDouble::Objects() {
  std::lock_guard guard(m_lock);
  std::vector<DiscoveryObject> out;
  for (auto& [id, object] : m_objects) out.push_back(object);
  return out;
}

}  // namespace zyl::ketterly::test
