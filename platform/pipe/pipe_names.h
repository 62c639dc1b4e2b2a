// Where the instances of a named pipe live (internal to the pipe area).
//
// A pipe name maps to one directory <runtime>/pipe/<key>; each server
// instance is one Unix socket file in it whose name carries the instance's
// state and settings (named_pipe.h). The functions hold no state; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zyl::platform {

// "\\.\pipe\<bare>" (prefix in any case) -> the bare name. False with
// ERROR_INVALID_NAME (not a local pipe path, or an empty or over-long name).
bool ParsePipePath(LPCWSTR path, std::u16string* bare);

// The directory key of a bare name: lower-cased, bytes other than letters,
// digits, '-' and '_' written as %XX, long keys shortened with a hash.
std::string PipeDirectoryKey(const std::u16string& bare);

// Opens (and with `create` makes) the pipe's directory; returns an O_PATH
// descriptor, or -1 with the last error set (ERROR_FILE_NOT_FOUND when it
// does not exist and `create` is false).
int OpenPipeDirectory(const std::u16string& bare, bool create);

// A path that reaches `file` in the directory `dirfd` and fits a sockaddr_un
// whatever the depth of the runtime directory.
std::string PathInDirectory(int dirfd, const std::string& file);

struct InstanceEntry {
  char state = 'L';  // 'L' waiting for a client, 'B' connected
  pid_t pid = 0;
  uint64_t seq = 0;
  DWORD direction = 0;  // PIPE_ACCESS_*
  bool message_type = false;
  DWORD timeout_ms = 0;
  std::string file;
};

std::string FormatInstanceName(char state, pid_t pid, uint64_t seq, DWORD direction,
                               bool message_type, DWORD timeout_ms);
bool ParseInstanceName(const std::string& file, InstanceEntry* entry);

// The instances in the directory, free ones first. Files of processes that no
// longer exist are removed on the way.
std::vector<InstanceEntry> ListInstances(int dirfd);

}  // namespace zyl::platform
