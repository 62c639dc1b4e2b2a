/*
 * Holds the shared ground of the RPC classes: protocol masks turned into protocol names, caller
 * descriptors, the application name, and a base class with retry settings, callback and tracing.
 * The constructor settles the remote name and interface UUID, then loads the retry settings from
 * the registry. Received records pass through Deliver to the callback stored by SetCallback, and
 * trace text goes through VTraceDiagnosisLine to the diagnosis object.
 */
#include "redundancy/rpc/rpc_base_class.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "central/access/channel/handler_record.h"
#include "common/base/diagnosis_base.h"
#include "platform/base/utf.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "redundancy/rpc/diagnosis_line.h"

namespace {

// The position is the bit number in a protocol mask, so reordering changes what existing masks
// select: 0x11 (bits 0 and 4) gives ncacn_ip_tcp and ncacn_np.
constexpr const WCHAR* kProtocolNames[] = {
    u"ncacn_ip_tcp", u"ncacn_nb_tcp", u"ncacn_nb_ipx", u"ncacn_nb_nb",  u"ncacn_np",
    u"ncacn_spx",    u"ncacn_dnet_sp", u"ncacn_ip_udp", u"ncadg_ipx", u"ncalrpc"};
constexpr unsigned kProtocolCount = sizeof(kProtocolNames) / sizeof(kProtocolNames[0]);

constexpr const WCHAR* kRetryKey = u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\RETRYPARAMS";

}  // namespace

const WCHAR* RPCProtocolName(unsigned bit) {
  return bit < kProtocolCount ? kProtocolNames[bit] : nullptr;
}

// Fills `out` from the lowest bit up and stops at `count`; mask bits beyond the table are ignored.
// The pointers refer to static strings, so the caller must not free them.
DWORD RPCProtocolTexts(DWORD mask, const WCHAR** out, DWORD count) {
  DWORD written = 0;
  for (unsigned bit = 0; bit < kProtocolCount && written < count; ++bit)
    if (mask & (1u << bit)) out[written++] = kProtocolNames[bit];
  return written;
}

void BuildDescriptor(DWORD kind, int flag, CallerHeader* out) {
  std::memset(out, 0, sizeof(*out));
  out->Application1 = kind;
  // Zero and negative flags both become 0.
  out->Application3 = flag > 0 ? 1 : 0;
}

DWORD DescriptorKind(const CallerHeader* descriptor) {
  return descriptor ? descriptor->Application1 : 0;
}

std::u16string RPCApplicationName() {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return u"REDUN_???";
  // On success `size` is the length without the terminator.
  return u"REDUN_" + std::u16string(name, size);
}

CRPCBaseClass::CRPCBaseClass(DWORD protocol_mask, const WCHAR* remote_name, DWORD old_library,
                             const WCHAR* interface_uuid)
    : remote_name_(remote_name ? remote_name : u""),
      protocol_mask_(protocol_mask),
      old_library_(old_library),
      uuid_(interface_uuid ? interface_uuid : (old_library ? kRPCDefaultUuidOld : kRPCDefaultUuid)) {
  // Not virtual at this point: the base's own reading.
  CRPCBaseClass::ReadRetryParams();
}

void CRPCBaseClass::ReadRetryParams() {
  HKEY key = nullptr;
  // Without the key both members keep the values they had; the defaults below apply only when the
  // key opens but a value is absent or not a 4-byte REG_DWORD.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRetryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  auto read = [key](const WCHAR* name, DWORD fallback) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value))
      return fallback;
    return value;
  };
  send_retry_ = read(u"SendRetry", kRPCDefaultSendRetry);
  send_retry_wait_ = read(u"SendRetryWait", kRPCDefaultSendRetryWait);
  RegCloseKey(key);
}

BOOL CRPCBaseClass::SetCallback(RPCReceiveCallback callback, void* user) {
  callback_ = callback;
  callback_user_ = user;
  return TRUE;
}

void VTraceDiagnosisLine(CDiagnosisBase* diagnosis, DWORD level, const char* format,
                         va_list args) {
  if (!diagnosis || !diagnosis->IsTraceEnabled(4, level)) return;
  char line[1024];
  std::vsnprintf(line, sizeof(line), format, args);
  diagnosis->TraceTextA(4, level, line);
}

void CRPCBaseClass::Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VTraceDiagnosisLine(diagnosis_, 64, format, args);
  va_end(args);
}

BOOL CRPCBaseClass::Deliver(DWORD id, const RPCDataRecord& record) {
  // With no callback set, the record is dropped and still reported as success.
  if (!callback_) return TRUE;
  return callback_(id, &record, callback_user_);
}

std::string CRPCBaseClass::RemoteNameUtf8() const {
  return zyl::platform::Utf16ToUtf8Lossy(remote_name_);
}
