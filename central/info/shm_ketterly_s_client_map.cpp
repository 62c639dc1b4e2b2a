/*
 * Keeps the clients that use this server in a shared table, with a connect state and an
 * active-host count for each, and reports them as an array, a number or XML. Changes are made
 * under the table lock and then announced through ChangeNotice, by broadcast and event. When
 * ClientAdd creates an entry, it asks discovery for the count the client has published and stores
 * it through ClientUseAsActiveHost. GetClientInfo copies the table under the locks and builds its
 * text from the copy afterwards.
 */
#include "central/info/shm_ketterly_s_client_map.h"

#include <cstring>
#include <cwchar>

#include "central/info/ketterly_library.h"
#include "central/info/ketterly_odi_sink.h"
#include "discovery/scarrow.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/thread/process.h"

namespace zyl::ketterly {

namespace {

constexpr WCHAR kQueryIdentity[] = u"KetterlyActiveHostCountODIRequest.KetterlyODIRequest";

// XML text of a name: the characters that would end or open markup are
// written as entities, so a client name cannot change the list's structure.
void AppendEscaped(std::u16string& out, const WCHAR* text, size_t max) {
  // The loop ends at the terminator or at max, so a name that fills its field without a terminator
  // is not read past it. "A&B" comes out as seven characters, the ampersand taking five.
  for (size_t i = 0; i < max && text[i]; ++i) {
    switch (text[i]) {
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'&':
        out += u"&amp;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      case u'\'':
        out += u"&apos;";
        break;
      default:
        out += text[i];
    }
  }
}

std::u16string Number(unsigned value) {
  std::u16string s;
  // Digits come out lowest first and are put in front: 205 inserts 5, then 0, then 2. Testing at
  // the end of the loop makes 0 give one digit instead of an empty text.
  do {
    s.insert(s.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value);
  return s;
}

}  // namespace

// "%u" of a state text: leading blanks, then digits; 0 when none.
uint32_t ParseStateCount(const WCHAR* text) {
  size_t i = 0;
  while (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n') ++i;
  uint64_t value = 0;
  for (; text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    // Capping at each digit keeps the 64-bit value from overflowing however long the text is:
    // 4294967296 becomes 4294967295 and stays there for further digits.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(value);
}

CShmKetterlySClientMap::CShmKetterlySClientMap()
    : m_counter(u"CShmKetterlySClientMapInstanceCount") {
  m_counter.Add(1);
  createHashTable(kMappingName, kCapacity, TableMappingCreator());
  m_computer = LocalComputerName();
}

CShmKetterlySClientMap::~CShmKetterlySClientMap() {
  m_counter.Add(-1);
  stop();
}

// A structural change is broadcast with this process's id and also sets the event. A reference
// change sends no message and sets the event only while m_lRefChange is nonzero.
void CShmKetterlySClientMap::ChangeNotice(bool structural) {
  if (structural) {
    KetterlyChangeMessage message{0, kClientInfoGroup, sizeof(KetterlyChangeMessage),
                                  GetCurrentProcessId()};
    sendToAll(&message, sizeof message);
  }
  HANDLE event = Lib().serverChangedEvent;
  if (event && (structural || m_lRefChange)) SetEvent(event);
}

namespace {

// The count in the state of the client's object named after this computer.
class ActiveHostCountRequest : public CODIRequest {
 public:
  ActiveHostCountRequest() : CODIRequest(kQueryIdentity) {}
  void onEnumObject(void* record, const WCHAR*, const WCHAR*) override {
    const WCHAR* state = odi_getObjectState(record);
    // Objects of another kind or without a state are passed over. Since result starts as E_FAIL, a
    // query without a usable answer can be told from a published count of 0. If several objects
    // match, the last one counts.
    if (!IsKetterlyODIObject(record) || !state || !*state) return;
    count = ParseStateCount(state);
    result = S_OK;
  }
  uint32_t count = 0;
  HRESULT result = E_FAIL;
};

}  // namespace

// Clients publish an object named after the server they use, so the filter has this computer as
// the name and the client as the computer. On failure the count is set to 0 and the result tells
// the two cases apart.
HRESULT CShmKetterlySClientMap::QueryActiveHostCount(const WCHAR* name, uint16_t* count) {
  // The client's name is written as XML text: a name cannot widen the filter.
  std::u16string client;
  AppendEscaped(client, name, kMaxName);
  WCHAR filter[1024];
  _snwprintf(filter, 1023,
             u"<Filter><Name>%ls</Name><Type>%ls</Type><Computer>%ls</Computer></Filter>",
             m_computer.c_str(), kOdiType, client.c_str());
  filter[1023] = 0;
  // The caller may be on a thread outside COM (a transport's thread).
  uint32_t found = 0;
  // The request lives inside the lambda, so its count is carried out through the captured local
  // before it is destroyed.
  const HRESULT result = InOwnApartment([&] {
    ActiveHostCountRequest request;
    request.enumObjectList(filter);
    found = request.count;
    return request.result;
  });
  *count = static_cast<uint16_t>(found);
  return result;
}

// Adds one reference to an object of the client, creating the entry if needed. S_FALSE from the
// early checks means nothing was recorded, either for this computer under a protocol other than
// HTTP or for the redundancy GUID.
HRESULT CShmKetterlySClientMap::ClientAdd(const WCHAR* name, const GUID* guid,
                                          const WCHAR* protocol) {
  auto invalid = [&] {
    return !name || !guid || !protocol || BoundedLength(name, kMaxName) > kMaxName ||
           BoundedLength(protocol, kMaxProtocol) > kMaxProtocol;
  };
  if (invalid()) return E_INVALIDARG;
  if (!EqualsNoCase(protocol, u"HTTP") &&
      (EqualsNoCase(name, u"LOCALHOST") || EqualsNoCase(name, m_computer.c_str())))
    return S_FALSE;
  GUID redundancy;
  GuidFromText(kRedundancyControlGuid, &redundancy);
  if (std::memcmp(guid, &redundancy, sizeof(GUID)) == 0) return S_FALSE;
  CShmTableLock lock(*static_cast<CShmTableBase*>(this));
  if (!lock.held()) return lock.result();
  // The caller's strings are checked again because they could have changed during the wait for the
  // lock.
  if (invalid()) return E_INVALIDARG;
  HRESULT hr;
  bool fresh = false;
  if (KetterlySClient* entry = FindValue(name)) {
    // The comparison covers the terminator, so "HTT" does not match a stored "HTTP". It is also
    // case-sensitive, unlike the check for HTTP above, and a mismatch leaves the entry as it was.
    if (std::char_traits<char16_t>::compare(entry->GetProtocol(), protocol,
                                            BoundedLength(protocol, kMaxProtocol) + 1) != 0)
      return E_INVALIDARG;
    hr = entry->AddGUIDObjectRef(guid);
    ChangeNotice(false);
  } else {
    KetterlySClient record;
    record.SetServerProtocol(name, protocol);
    record.AddGUIDObjectRef(guid);
    if (!insertByPtr(name, &record)) return E_OUTOFMEMORY;
    ChangeNotice(true);
    hr = S_OK;
    fresh = true;
  }
  if (hr >= 0 && fresh) {
    // Only a new entry needs the query, as it has no count yet. The table lock is still held, and
    // ClientUseAsActiveHost takes it again on the same thread. A failed query does not alter the
    // result of the add.
    uint16_t count = 0;
    if (QueryActiveHostCount(name, &count) == S_OK) ClientUseAsActiveHost(name, count);
  }
  return hr;
}

// The caller must hold the table lock and must not use the entry afterwards. The name is copied to
// a local key first because it is stored in the record being removed.
void CShmKetterlySClientMap::RemoveEntry(KetterlySClient& entry) {
  entry.SetMarkRemoved(true);
  WCHAR key[16];
  std::memcpy(key, entry.GetClientName(), sizeof key);
  key[15] = 0;
  Remove(key);
}

// With a name, one reference to the object is released; with a null name, the release runs on each
// entry with a null GUID. In that second case the result is that of the last entry visited, or
// S_FALSE for an empty table.
HRESULT CShmKetterlySClientMap::ClientRemove(const WCHAR* name, const GUID* guid) {
  CShmTableLock lock(*static_cast<CShmTableBase*>(this));
  if (!lock.held()) return lock.result();
  if (name) {
    KetterlySClient* entry = FindValue(name);
    if (!entry) return TYPE_E_ELEMENTNOTFOUND;
    HRESULT hr = entry->ReleaseGUIDObjectRef(guid);
    if (SUCCEEDED(hr)) {
      // This is noted before RemoveEntry, because the entry can no longer be asked once it is
      // gone, and the notice needs it to tell a removal from a reference change.
      bool removed = entry->GetGUIDObjectsCount() == 0;
      if (removed) RemoveEntry(*entry);
      ChangeNotice(removed);
    }
    return hr;
  }
  HRESULT result = S_FALSE;
  for (auto* e = GetFirstEntry(); e; e = GetNextEntry(e)) {
    KetterlySClient& entry = e->value;
    result = entry.ReleaseGUIDObjectRef(nullptr);
    if (SUCCEEDED(result)) {
      bool removed = entry.GetGUIDObjectsCount() == 0;
      if (removed) RemoveEntry(entry);
      ChangeNotice(removed);
    }
  }
  ChangeNotice(false);
  return result;
}

HRESULT CShmKetterlySClientMap::SetClientConnectState(const WCHAR* name, const GUID* guid,
                                                      uint16_t state) {
  if (state > kKetterlyStateConnected) return E_FAIL;
  CShmTableLock lock(*static_cast<CShmTableBase*>(this));
  if (!lock.held()) return lock.result();
  KetterlySClient* entry = name ? FindValue(name) : nullptr;
  if (!entry) return TYPE_E_ELEMENTNOTFOUND;
  int changed = 0;
  HRESULT hr = entry->SetConnectState(guid, state, changed);
  if (SUCCEEDED(hr) && changed) {
    // A client that is no longer connected cannot count as using an active host, so its count is
    // cleared along with the state change. It is cleared before the notice, so that readers woken
    // by it find both values updated.
    if (state != kKetterlyStateConnected && entry->GetActiveHostCount() != 0)
      entry->SetActiveHostCount(0);
    ChangeNotice(true);
  }
  return hr;
}

HRESULT CShmKetterlySClientMap::ClientUseAsActiveHost(const WCHAR* name, uint16_t count) {
  CShmTableLock lock(*static_cast<CShmTableBase*>(this));
  if (!lock.held()) return lock.result();
  KetterlySClient* entry = name ? FindValue(name) : nullptr;
  if (!entry) return TYPE_E_ELEMENTNOTFOUND;
  const uint16_t before = entry->GetActiveHostCount();
  entry->SetActiveHostCount(count);
  // Only a move between zero and nonzero is structural: 0 to 2 and 3 to 0 are, 2 to 3 is not. An
  // equal count sends no notice.
  if (count != before) ChangeNotice((before == 0) != (count == 0));
  return S_OK;
}

// Counts clients that are connected and have a nonzero active-host count. GetClientInfo decides
// its active flag through UsesService instead, so the two need not agree.
HRESULT CShmKetterlySClientMap::GetNumRTClients(DWORD* count) {
  if (!count) return E_INVALIDARG;
  CShmTableLock lock(*static_cast<CShmTableBase*>(this));
  if (!lock.held()) return lock.result();
  DWORD n = 0;
  for (auto* e = GetFirstEntry(); e; e = GetNextEntry(e)) {
    uint16_t state = 0;
    e->value.GetConnectState(nullptr, &state);
    if (state == kKetterlyStateConnected && e->value.GetActiveHostCount() != 0) ++n;
  }
  *count = n;
  return S_OK;
}

// The caller owns the returned block and must release it with CoTaskMemFree. The output pointer is
// cleared before the lock is tried, so it is null on failure and can be passed to CoTaskMemFree
// all the same.
HRESULT CShmKetterlySClientMap::GetClientInfoArray(const WCHAR* name, KetterlySClient** out,
                                                   uint16_t* count) {
  if (!out || !count) return E_INVALIDARG;
  *out = nullptr;
  CShmTableLock lock(*static_cast<CShmTableBase*>(this));
  if (!lock.held()) return lock.result();
  *count = 0;
  if (name) {
    KetterlySClient* entry = FindValue(name);
    if (!entry) return TYPE_E_ELEMENTNOTFOUND;
    auto* copy = static_cast<KetterlySClient*>(CoTaskMemAlloc(sizeof(KetterlySClient)));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(static_cast<void*>(copy), entry, sizeof(KetterlySClient));
    *out = copy;
    *count = 1;
    return S_OK;
  }
  int used = GetCount();
  auto* array =
      static_cast<KetterlySClient*>(CoTaskMemAlloc(sizeof(KetterlySClient) * (used ? used : 1)));
  if (!array) return E_OUTOFMEMORY;
  std::memset(static_cast<void*>(array), 0, sizeof(KetterlySClient) * (used ? used : 1));
  int n = 0;
  // The second condition keeps the copy within the allocated records if the walk yields more
  // entries than GetCount reported.
  for (auto* e = GetFirstEntry(); e && n < used; e = GetNextEntry(e))
    std::memcpy(static_cast<void*>(&array[n++]), &e->value, sizeof(KetterlySClient));
  *out = array;
  *count = static_cast<uint16_t>(n);
  return S_OK;
}

// Writes a complete list even on failure, when it has no client elements and the error is in the
// result. The target string must not be null, and its earlier content is replaced.
HRESULT CShmKetterlySClientMap::GetClientInfo(std::u16string* xml) {
  *xml = u"<CorvaleInfoList>";
  KetterlySClient* array = nullptr;
  uint16_t count = 0;
  HRESULT hr;
  {
    // The server lock is taken before the table lock inside the call, and both are released before
    // any text is built. Other users are held up for the copy alone.
    Lib().serverLock.Enter();
    hr = GetClientInfoArray(nullptr, &array, &count);
    Lib().serverLock.Leave();
  }
  if (SUCCEEDED(hr)) {
    for (uint16_t i = 0; i < count; ++i) {
      const KetterlySClient& entry = array[i];
      uint16_t state = 0;
      entry.GetConnectState(nullptr, &state);
      const bool active = state == kKetterlyStateConnected &&
                          UsesService(entry.GetGUIDObjectArrayPtr(), entry.GetActiveHostCount(),
                                      entry.GetProtocol());
      *xml += u"<CorvaleInfo><Name>";
      AppendEscaped(*xml, entry.GetClientName(), kMaxName);
      *xml += u"</Name><Connectstate>" + Number(state) + u"</Connectstate><ActiveHost>" +
              Number(active ? 1 : 0) + u"</ActiveHost></CorvaleInfo>";
    }
  }
  // The array is null when the copy failed, which CoTaskMemFree accepts, so one call serves both
  // outcomes.
  CoTaskMemFree(array);
  *xml += u"</CorvaleInfoList>";
  return hr;
}

}  // namespace zyl::ketterly
