// A fresh machine instance for a test: a temporary root directory that is
// exported as ZYL_ROOT for this process and every child it starts, and is
// removed again at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace zyl::test {

class TempInstance {
 public:
  // Creates <TMPDIR>/zyl-test-XXXXXX and points ZYL_ROOT at it. The previous
  // value of ZYL_ROOT is restored by the destructor.
  TempInstance();
  ~TempInstance();
  TempInstance(const TempInstance&) = delete;
  TempInstance& operator=(const TempInstance&) = delete;

  const std::string& root() const { return root_; }
  // root() + "/" + relative.
  std::string Path(const std::string& relative) const;

 private:
  std::string root_;
  std::string previous_;
  bool had_previous_ = false;
};

// Fixture: every test runs in its own fresh instance.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { instance_ = std::make_unique<TempInstance>(); }
  void TearDown() override { instance_.reset(); }
  const std::string& root() const { return instance_->root(); }
  std::unique_ptr<TempInstance> instance_;
};

// The names in a directory, without those that begin with a dot; empty when
// it does not exist.
std::set<std::string> DirectoryNames(const std::string& path);

// Removes a directory tree; ignores what does not exist.
void RemoveTree(const std::string& path);

// Removes an instance root and the store of its named objects in memory.
// The root leaves its path first, in one step, so that the processes of
// the instance that are still ending see it gone at once.
void RemoveInstance(const std::string& root);

// The directory of the named-object scope `scope` ("global", "local") of
// the instance at `root`: in its memory store once an object was made
// there, else below the root.
std::string ObjectScopeDir(const std::string& root, const std::string& scope);

// Creates a fresh directory <TMPDIR, else /tmp>/<stem>XXXXXX and returns its
// path; empty when it cannot be created.
std::string MakeTempDirectory(const std::string& stem);

}  // namespace zyl::test
