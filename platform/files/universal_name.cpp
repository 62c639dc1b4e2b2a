/*
 * Turns an absolute path into a UNC name in two stages: find the mount the path lies on, then
 * rewrite that mount's source as a server and share. Each table line is split into fields, its
 * mount point unescaped and matched against the path; the winner's type and source are judged only
 * after the whole table is read. The exported function checks its arguments, feeds in the
 * process's own table and packs the result into the caller's buffer. Nothing is kept between
 * calls.
 */
#include "platform/files/universal_name.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"

namespace zyl::platform {
namespace {

// Fields of mountinfo escape space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: \040 gives 0*64 + 4*8 + 0 = 32,
    // a space. An incomplete escape is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() &&
        field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The views point into the caller's text and must not outlive it. Repeated spaces produce no empty
// fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// The character after the prefix must be a slash, so /mnt/plant does not hold /mnt/plantx/p. The
// root needs its own case because its slash is already part of the prefix.
bool Holds(const std::string& mount_point, std::string_view path) {
  if (mount_point == "/") return true;
  return path.size() >= mount_point.size() && path.compare(0, mount_point.size(), mount_point) == 0 &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

// "\\server\share" from a CIFS source "//server/share" or an NFS source
// "server:/export"; empty when the source names no server.
std::string ServerRoot(const std::string& type, const std::string& source) {
  std::string server, share;
  if (source.empty()) return {};
  if (type == "cifs" || type == "smb3") {
    if (source.size() < 3 || source[0] != '/' || source[1] != '/') return {};
    size_t slash = source.find('/', 2);
    if (slash == std::string::npos || slash == 2) return {};
    server = source.substr(2, slash - 2);
    share = source.substr(slash + 1);
  } else if (type == "nfs" || type == "nfs4") {
    // "server:/export", or "[v6 address]:/export".
    const size_t close = source[0] == '[' ? source.find("]:") : std::string::npos;
    // An IPv6 address has colons of its own, so the separator is the one after the bracket: in
    // [fd00::5]:/vol it is at 9, and substr(1, 7) gives fd00::5.
    const size_t colon = source[0] == '[' ? (close == std::string::npos ? close : close + 1) : source.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    server = source[0] == '[' ? source.substr(1, colon - 2) : source.substr(0, colon);
    share = source.substr(colon + 1);
  } else {
    return {};
  }
  while (!share.empty() && share.front() == '/') share.erase(0, 1);
  while (!share.empty() && share.back() == '/') share.pop_back();
  if (server.empty() || share.empty()) return {};
  std::string root = "\\\\" + server + "\\" + share;
  for (char& c : root)
    if (c == '/') c = '\\';
  return root;
}

}  // namespace

std::optional<std::u16string> UniversalNameFromMountInfo(std::string_view mountinfo, std::string_view path) {
  std::string best_point, best_type, best_source;
  bool found = false;
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::vector<std::string_view> fields = Fields(mountinfo.substr(at, end - at));
    at = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t dash = 0;
    // The number of optional fields varies, so the dash is searched for from index 6, the earliest
    // it can stand; 0 can therefore mean not found.
    for (size_t i = 6; i < fields.size(); ++i)
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    if (fields.size() < 7 || dash == 0 || dash + 2 >= fields.size()) continue;
    std::string point = Unescape(fields[4]);
    if (point.empty() || point[0] != '/' || !Holds(point, path)) continue;
    // The last of equally deep mounts is the one on top.
    if (found && point.size() < best_point.size()) continue;
    // Local mounts are recorded too: one nested in a share must hide the share, not be passed
    // over.
    best_point = point;
    best_type = Unescape(fields[dash + 1]);
    best_source = Unescape(fields[dash + 2]);
    found = true;
  }
  if (!found) return std::nullopt;
  std::string root = ServerRoot(best_type, best_source);
  if (root.empty()) return std::nullopt;
  // What is left is empty or starts with a slash, which becomes the separator after the share. For
  // a mount at / the whole path is kept, as its leading slash is needed.
  std::string rest(path.substr(best_point == "/" ? 0 : best_point.size()));
  for (char& c : rest)
    if (c == '/') c = '\\';
  // A path like /mnt/plant/ gets the same name as the mount point itself.
  if (rest == "\\") rest.clear();
  return Utf8ToUtf16Lossy(root + rest);
}

}  // namespace zyl::platform

DWORD WNetGetUniversalNameW(LPCWSTR local_path, DWORD info_level, LPVOID buffer, LPDWORD size) {
  if (local_path == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  if (info_level != UNIVERSAL_NAME_INFO_LEVEL) return ERROR_NOT_SUPPORTED;
  const std::string path = zyl::platform::Utf16ToUtf8Lossy(local_path);
  if (path.empty() || path[0] != '/') return ERROR_BAD_DEVICE;
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<std::u16string> name = zyl::platform::UniversalNameFromMountInfo(text.str(), path);
  if (!name) return ERROR_NOT_CONNECTED;
  // Counted in bytes, terminator included: an 18-character name takes 38 bytes plus the structure.
  const DWORD needed = static_cast<DWORD>(sizeof(UNIVERSAL_NAME_INFOW) + (name->size() + 1) * sizeof(WCHAR));
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  auto* info = static_cast<UNIVERSAL_NAME_INFOW*>(buffer);
  // The returned pointer refers into the caller's buffer, so it is valid only as long as that
  // buffer is.
  WCHAR* text_at = reinterpret_cast<WCHAR*>(info + 1);
  std::memcpy(text_at, name->c_str(), (name->size() + 1) * sizeof(WCHAR));
  info->lpUniversalName = text_at;
  return NO_ERROR;
}
