/*
 * Starts from the defaults of the settings structure and overwrites each one for which the
 * registry holds a usable value. Nothing here reports an error: the caller gets a complete set of
 * values in every case.
 */
#include "transport/tcp/engine_settings.h"

#include "platform/registry/registry_api.h"

namespace grendam {

namespace {

// Works on a local copy, so *value keeps its default unless the query succeeds with a nonzero
// REG_DWORD. Data longer than four bytes, such as most strings, makes the query fail and changes
// nothing.
void ReadValue(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD data = 0;
  DWORD size = sizeof(data);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && data != 0) {
    *value = data;
  }
}

}  // namespace

EngineSettings EngineSettings::Read() {
  EngineSettings settings;
  HKEY key = nullptr;
  // On failure there is no key to close, so returning early is enough.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL", 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return settings;
  }
  ReadValue(key, u"SSPIHandshakeTimeout", &settings.handshake_timeout_ms);
  ReadValue(key, u"WatchdogInterval", &settings.watchdog_interval_ms);
  ReadValue(key, u"LifebeatTimeout", &settings.lifebeat_timeout_ms);
  ReadValue(key, u"ShutdownTimeout", &settings.shutdown_timeout_ms);
  ReadValue(key, u"MaxMessageSize", &settings.max_message_size);
  ReadValue(key, u"MaxBanListEntries", &settings.max_ban_entries);
  ReadValue(key, u"ConnectTimeout", &settings.connect_timeout_ms);
  ReadValue(key, u"MaxQueuedSendBytes", &settings.max_queued_send_bytes);
  ReadValue(key, u"MaxPendingPerAddress", &settings.max_pending_per_address);
  ReadValue(key, u"MaxPendingConnections", &settings.max_pending_connections);
  ReadValue(key, u"PendingTimeout", &settings.pending_timeout_ms);
  RegCloseKey(key);
  return settings;
}

}  // namespace grendam
