#include "platform/webhost/host_settings.h"

#include "platform/registry/registry_api.h"

namespace {

unsigned ReadDword(const char16_t* name, unsigned fallback, unsigned least, unsigned most) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kWebHostKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return fallback;
  return value < least || value > most ? fallback : value;
}

}  // namespace

WebHostSettings WebHostSettings::Read() {
  WebHostSettings s;
  s.allow_anonymous = ReadDword(u"AllowAnonymous", 0, 0, 0xFFFFFFFFu) != 0;
  s.connection_timeout = ReadDword(u"ConnectionTimeout", s.connection_timeout, 1, 3600);
  s.request_timeout = ReadDword(u"RequestTimeout", s.request_timeout, 1, 86400);
  s.max_connections = ReadDword(u"MaxConnections", s.max_connections, 1, 16384);
  s.max_connections_per_address = ReadDword(u"MaxConnectionsPerAddress", s.max_connections_per_address, 1, 16384);
  return s;
}
