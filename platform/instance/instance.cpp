#include "platform/instance/instance.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/base/errors.h"

namespace zyl::platform {
namespace {

constexpr const char* kDefaultRoot = "/var/lib/zyl";

gid_t GroupByName(const char* name, bool* found) {
  std::vector<char> buffer(4096);
  struct group entry;
  struct group* result = nullptr;
  while (true) {
    int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  *found = result != nullptr;
  return result ? result->gr_gid : 0;
}

// Creates one directory level; an existing directory is accepted. `set_group`
// marks the instance's own directories (not the parents above the root): they
// get the product group and lose write access for others.
bool MakeOne(const std::string& path, mode_t mode, bool set_group) {
  if (mkdir(path.c_str(), mode) == 0) {
    if (set_group) {
      // Only root (or a member of the group) may hand the directory to the
      // product group; otherwise it keeps the process's group.
      if (chown(path.c_str(), static_cast<uid_t>(-1), ProductGroupId()) != 0) errno = 0;
    }
    if (chmod(path.c_str(), mode) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
    return true;
  }
  if (errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (set_group && (st.st_mode & S_IWOTH) != 0 && st.st_uid == geteuid()) {
    chmod(path.c_str(), st.st_mode & 07777 & ~S_IWOTH);
  }
  return true;
}

std::string Sub(const char* name, mode_t mode) {
  std::string path = InstanceRoot() + "/" + name;
  if (!EnsureDirectory(path, mode)) return std::string();
  return path;
}

}  // namespace

std::string InstanceRoot() {
  const char* env = std::getenv("ZYL_ROOT");
  std::string root = (env && *env) ? env : kDefaultRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool EnsureDirectory(const std::string& path, mode_t mode) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Parents first (plain 0755 directories, as mkdir -p would make them).
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string parent = path.substr(0, pos);
    if (!MakeOne(parent, 0755, false)) return false;
  }
  return MakeOne(path, mode, true);
}

std::string RuntimeDir() { return Sub("run", 0770); }
std::string TraceDir() { return Sub("trace", 0770); }
std::string DiagnosisDir() { return Sub("diagnosis", 0770); }
std::string KeysDir() { return Sub("keys", 0700); }
std::string CertsDir() { return Sub("certs", 0750); }
std::string DumpDir() { return Sub("dump", 0770); }

std::string RegistryPath() {
  std::string root = InstanceRoot();
  if (!EnsureDirectory(root, 0755)) return std::string();
  return root + "/registry.db";
}

bool CreateInstanceLayout() {
  return !RuntimeDir().empty() && !TraceDir().empty() && !DiagnosisDir().empty() &&
         !KeysDir().empty() && !CertsDir().empty() && !DumpDir().empty() &&
         !RegistryPath().empty();
}

gid_t ProductGroupId() {
  bool found = false;
  const char* env = std::getenv("ZYL_GROUP");
  if (env && *env) {
    gid_t gid = GroupByName(env, &found);
    if (found) return gid;
  }
  gid_t gid = GroupByName("zyl", &found);
  if (found) return gid;
  return getegid();
}

}  // namespace zyl::platform
