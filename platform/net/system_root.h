// The directory below which the system's own description files are read
// (/sys/class/net, /sys/class/dmi/id, /etc/os-release, the root file
// system itself). It is "/" unless a test puts a prepared tree in its place.
//
// Reads are bounded (a file is read up to a limit) and never follow the
// paths outside the root that the caller did not name. Any thread; the root
// is meant to be set before the readers run and not while they do.
#pragma once

#include <string>
#include <string_view>

namespace zyl::platform {

// "" or "/" restores the real root.
void SetSystemRoot(const std::string& root);
std::string SystemRoot();
// The root followed by `absolute_path` ("/sys/class/net").
std::string SystemPath(std::string_view absolute_path);
// Up to `limit` bytes of the file; false when it cannot be read.
bool ReadSystemFile(std::string_view absolute_path, std::string* content, size_t limit = 65536);
// The file's first line without trailing white space; empty when it cannot
// be read.
std::string ReadSystemLine(std::string_view absolute_path);

}  // namespace zyl::platform
