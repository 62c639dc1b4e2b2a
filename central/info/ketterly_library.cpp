#include "central/info/ketterly_library.h"

#include <mutex>

#include "common/base/global_file_mapping.h"
#include "central/info/callback_subscriber.h"
#include "central/info/ketterly_odi_sink.h"
#include "central/info/shm_ketterly_c_server_map.h"
#include "central/info/shm_ketterly_s_client_map.h"
#include "common/brevant_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace zyl::ketterly {

namespace {

// Everything the library keeps, made in this order at load and destroyed in
// the reverse order at unload.
struct Globals {
  Library library;
  CShmKetterlyCServerMap serverMap;
  CShmKetterlySClientMap clientMap;
  CKetterlyODISink sink;
  CCallbackSubscriber subscriber;
};

// Made on first use by any export (so with the instance root the process
// has by then), destroyed when the library is unloaded.
Globals* g_globals = nullptr;
std::once_flag g_made;

Globals& G() {
  std::call_once(g_made, [] { g_globals = new Globals; });
  return *g_globals;
}

struct Unloader {
  ~Unloader() {
    delete g_globals;
    g_globals = nullptr;
  }
} g_unloader;

}  // namespace

Library::Library() {
  CBrevantSecAttributes attributes;
  clientChangedEvent = CreateEventW(attributes, FALSE, FALSE, kClientChangedEvent);
  serverChangedEvent = CreateEventW(attributes, FALSE, FALSE, kServerChangedEvent);
}

Library::~Library() {
  if (clientChangedEvent) CloseHandle(clientChangedEvent);
  if (serverChangedEvent) CloseHandle(serverChangedEvent);
}

Library& Lib() { return G().library; }
CShmKetterlyCServerMap& ServerMap() { return G().serverMap; }
CShmKetterlySClientMap& ClientMap() { return G().clientMap; }
CCallbackSubscriber& Subscriber() { return G().subscriber; }
CKetterlyODISink& Sink();
CKetterlyODISink& Sink() { return G().sink; }

// The tables' "Global\" mappings are made the way every shared mapping of the
// central communication is made.
MappingCreator TableMappingCreator() { return CreateGlobalFileMapping; }

std::u16string LocalComputerName() {
  WCHAR name[16] = {};
  DWORD size = 16;
  if (!GetComputerNameW(name, &size)) return {};
  name[15] = 0;
  return name;
}

int ReadShowReferences() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInfoDialogKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  DWORD value = 0, size = sizeof value, type = 0;
  LSTATUS rc = RegQueryValueExW(key, u"ShowReferences", nullptr, &type,
                                reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && value != 0 ? 1 : 0;
}

std::u16string GuidText(const GUID& guid) { return zyl::platform::FormatGuid(guid); }

bool GuidFromText(const WCHAR* text, GUID* guid) {
  return text && zyl::platform::ParseGuid(std::u16string_view(text), guid);
}

}  // namespace zyl::ketterly
