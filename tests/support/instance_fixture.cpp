#include "tests/support/instance_fixture.h"

#include "platform/instance/instance.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace zyl::test {

TempInstance::TempInstance() {
  const char* prev = std::getenv("ZYL_ROOT");
  if (prev) {
    had_previous_ = true;
    previous_ = prev;
  }
  root_ = MakeTempDirectory("zyl-test-");
  if (root_.empty()) throw std::runtime_error("cannot create a temporary instance root");
  setenv("ZYL_ROOT", root_.c_str(), 1);
}

TempInstance::~TempInstance() {
  if (had_previous_)
    setenv("ZYL_ROOT", previous_.c_str(), 1);
  else
    unsetenv("ZYL_ROOT");
  if (!std::getenv("ZYL_KEEP_TEST_ROOT")) RemoveInstance(root_);
}

std::string TempInstance::Path(const std::string& relative) const { return root_ + "/" + relative; }

std::set<std::string> DirectoryNames(const std::string& path) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    std::string name = entry.path().filename().string();
    if (name[0] != '.') names.insert(name);
  }
  return names;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

// The memory stores of the instances removed by this process: removed once
// more when it ends, after the processes of its tests (which a test may
// end only after its instance is gone) can no longer make objects there.
struct RemovedStores {
  std::mutex lock;
  std::vector<std::string> paths;
  pid_t owner = getpid();
};
RemovedStores& Removed() {
  static RemovedStores* removed = [] {
    auto* made = new RemovedStores;  // used until the very end
    std::atexit([] {
      RemovedStores& r = Removed();
      if (getpid() != r.owner) return;  // a forked child leaves them to its parent
      std::lock_guard<std::mutex> guard(r.lock);
      for (const std::string& path : r.paths) RemoveTree(path);
    });
    return made;
  }();
  return *removed;
}

}  // namespace

void RemoveInstance(const std::string& root) {
  // The store's name is read from the root, before it goes; the store goes
  // last, so that an object made meanwhile by a process that is still
  // ending goes too.
  const std::string store = platform::MemoryObjectStorePath(root);
  // The root leaves its path at once (one rename): a process of the
  // instance that is still ending then finds it gone, and adds nothing to
  // the tree while it is removed. What such a process still adds through a
  // directory it holds open makes a removal fail; it is tried again, a few
  // times.
  const std::string aside = root + ".removed";
  const std::string& tree = ::rename(root.c_str(), aside.c_str()) == 0 ? aside : root;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
    if (!ec) break;
  }
  if (store.empty()) return;
  RemoveTree(store);
  RemovedStores& removed = Removed();
  std::lock_guard<std::mutex> guard(removed.lock);
  removed.paths.push_back(store);
}

std::string ObjectScopeDir(const std::string& root, const std::string& scope) {
  const std::string store = platform::MemoryObjectStorePath(root);
  return (store.empty() ? root + "/run/kobj" : store) + "/" + scope;
}

std::string MakeTempDirectory(const std::string& stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace zyl::test
