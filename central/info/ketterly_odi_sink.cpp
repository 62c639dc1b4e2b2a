/*
 * Turns discovery events into changes of the two tables. Create, update and remove events all go
 * through Report, which keeps only objects named after this computer and stores their count in the
 * client map under the server lock. A reconnected computer goes to the server map instead, under
 * the client lock.
 */
#include "central/info/ketterly_odi_sink.h"

#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "central/info/guid_object.h"
#include "central/info/ketterly_library.h"
#include "central/info/shm_ketterly_c_server_map.h"
#include "central/info/shm_ketterly_s_client_map.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"

namespace zyl::ketterly {

namespace {
constexpr WCHAR kSinkIdentity[] = u"KetterlyS_Init.KetterlyS";

bool Given(const WCHAR* text) { return text && *text; }
}  // namespace

// The compared length includes the terminator, 16 units for the 15 letters, so a longer type name
// that merely begins the same does not match.
bool IsKetterlyODIObject(void* record) {
  const WCHAR* type = odi_getObjectType(record);
  return type && std::char_traits<char16_t>::compare(type, kOdiType, std::size(kOdiType)) == 0;
}

// The lambda captures locals by reference, which holds only because join() waits for the thread.
// The work must not throw: an exception leaving a thread function ends the process.
HRESULT InOwnApartment(const std::function<HRESULT()>& work) {
  HRESULT result = E_FAIL;
  try {
    std::thread worker([&] {
      const HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      if (FAILED(entered)) {
        result = entered;
        return;
      }
      result = work();
      CoUninitialize();
    });
    worker.join();
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;  // no thread could be started
  }
  return result;
}

CKetterlyODISink::CKetterlyODISink()
    : m_filter(std::u16string(u"<Filter><Type>") + kOdiType +
               u"</Type><Computer>*</Computer></Filter>"),
      m_computer(LocalComputerName()) {}

HRESULT CKetterlyODISink::advise() { return CODISink::advise(kSinkIdentity, m_filter.c_str()); }

void CKetterlyODISink::Report(void* record, const WCHAR* name, bool removed) {
  const WCHAR* computer = odi_getObjectComputer(record);
  const WCHAR* state = odi_getObjectState(record);
  // A removed object needs no state text, since its count is taken as 0.
  if (!Given(name) || !Given(computer) || (!removed && !Given(state))) return;
  if (!EqualsNoCase(name, m_computer.c_str())) return;
  if (BoundedLength(computer, kMaxName) > kMaxName) return;  // no client of this table has that name
  const uint32_t parsed = removed ? 0 : ParseStateCount(state);
  // Clamped, not truncated: 70000 becomes 65535, where a plain cast would give 4464.
  const uint16_t count = static_cast<uint16_t>(parsed > 0xFFFF ? 0xFFFF : parsed);
  Lib().serverLock.Enter();
  ClientMap().ClientUseAsActiveHost(computer, count);  // unknown clients: ignored
  Lib().serverLock.Leave();
}

void CKetterlyODISink::onCreateObject(void* record, const WCHAR* name, const WCHAR*) {
  Report(record, name, false);
}

void CKetterlyODISink::onUpdateObject(void* record, const WCHAR* name, const WCHAR*) {
  Report(record, name, false);
}

void CKetterlyODISink::onRemoveObject(void* record, const WCHAR* name) { Report(record, name, true); }

void CKetterlyODISink::onComputerReconnected(void*, const WCHAR* computer) {
  if (!computer) return;
  Lib().clientLock.Enter();
  ServerMap().RefreshODIObject(computer);
  Lib().clientLock.Leave();
}

}  // namespace zyl::ketterly
