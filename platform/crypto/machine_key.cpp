/*
 * Loads the instance's 32-byte key from disk and makes it on first use. LoadMachineKey tries
 * ReadKey, creates the directories and calls CreateKey only when the file is missing, and then
 * reads again. Processes share the key through the file alone.
 */
#include "platform/crypto/machine_key.h"

#include "platform/instance/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/errors.h"

namespace zyl::platform {
namespace {

bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

DWORD ReadKey(const std::string& path, unsigned char* key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  struct stat st {};
  DWORD result = ERROR_SUCCESS;
  // Only a regular file of exactly 32 bytes is accepted; the open has already refused a symbolic
  // link as the last path component.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kMachineKeySize)) {
    result = ERROR_INVALID_DATA;
  } else {
    size_t got = 0;
    while (got < kMachineKeySize) {
      ssize_t r = ::read(fd, key + got, kMachineKeySize - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != kMachineKeySize) result = ERROR_INVALID_DATA;
  }
  ::close(fd);
  return result;
}

// Writes a fresh key under a private name and links it to `path`; losing the
// race against another creator is success (its key is used).
DWORD CreateKey(const std::string& dir, const std::string& path) {
  unsigned char fresh[kMachineKeySize];
  if (RAND_bytes(fresh, sizeof fresh) != 1) return ERROR_GEN_FAILURE;
  // The process id and the address of a local keep concurrent creators, threads included, on
  // separate names.
  std::string tmp = dir + "/.machine.key." + std::to_string(::getpid()) + "." +
                    std::to_string(reinterpret_cast<std::uintptr_t>(&fresh));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(fresh, sizeof fresh);
    return ErrorFromErrno(errno);
  }
  // The bytes are flushed before the final name exists. link, unlike rename, fails when the name
  // is taken, so an existing key is not replaced.
  bool ok = WriteAll(fd, fresh, sizeof fresh) && ::fsync(fd) == 0;
  OPENSSL_cleanse(fresh, sizeof fresh);
  ::close(fd);
  DWORD result = ERROR_SUCCESS;
  if (!ok) {
    result = ErrorFromErrno(errno);
  } else if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    result = ErrorFromErrno(errno);
  }
  ::unlink(tmp.c_str());
  if (result == ERROR_SUCCESS) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return result;
}

}  // namespace

std::string CryptoInstanceRoot() {
  return InstanceRoot();
}

DWORD LoadMachineKey(unsigned char key[kMachineKeySize]) {
  std::string root = CryptoInstanceRoot();
  std::string dir = root + "/keys";
  std::string path = dir + "/machine.key";
  DWORD result = ReadKey(path, key);
  // Other errors are returned as they are: a new key in place of an unreadable or malformed one
  // would leave existing blobs impossible to open.
  if (result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND) return result;
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  result = CreateKey(dir, path);
  if (result != ERROR_SUCCESS) return result;
  // Read back from the file, because another creator's key may have been linked first.
  return ReadKey(path, key);
}

}  // namespace zyl::platform
