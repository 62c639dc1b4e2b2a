/*
 * Maps absolute paths to paths below a configurable root directory and reads files through that
 * mapping. The root is one process-wide string under a mutex, held only while a string is copied
 * or built, so file reads run outside it. A new root affects only paths built afterwards.
 */
#include "platform/net/system_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace zyl::platform {
namespace {

std::mutex g_lock;
std::string g_root;  // without a trailing slash; empty for "/"

}  // namespace

void SetSystemRoot(const std::string& root) {
  std::string cleaned = root;
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  std::lock_guard<std::mutex> hold(g_lock);
  g_root = cleaned;
}

std::string SystemRoot() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_root.empty() ? std::string("/") : g_root;
}

std::string SystemPath(std::string_view absolute_path) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::string path = g_root;
  // With root "/r", both "proc/stat" and "/proc/stat" give "/r/proc/stat".
  if (absolute_path.empty() || absolute_path.front() != '/') path += '/';
  path += absolute_path;
  return path;
}

// A failed open leaves *content untouched; a failed read leaves the bytes read so far. Stopping at
// `limit` counts as success, even if the file is longer.
bool ReadSystemFile(std::string_view absolute_path, std::string* content, size_t limit) {
  const int fd = open(SystemPath(absolute_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content->clear();
  char buffer[4096];
  bool ok = true;
  while (content->size() < limit) {
    const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), limit - content->size()));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

std::string ReadSystemLine(std::string_view absolute_path) {
  std::string content;
  if (!ReadSystemFile(absolute_path, &content, 4096)) return {};
  // Without a newline, find returns npos and substr keeps the whole text.
  content = content.substr(0, content.find('\n'));
  while (!content.empty() && (content.back() == ' ' || content.back() == '\t' || content.back() == '\r'))
    content.pop_back();
  return content;
}

}  // namespace zyl::platform
