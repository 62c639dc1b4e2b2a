// The places a provider library may be named from, as a table that the
// server's and the client's provider bindings both run: each binds only a
// library that lies in the product's library directory and exports the
// entry points it requires.
//
// ProviderLibraryCases(side, other, scratch) builds the table for a binding
// whose own provider library is `side` and for which `other` (a provider
// of the opposite side, present in the library directory) lacks required
// entry points. It copies `side` to `scratch` (a directory outside the
// library directory) and puts a symbolic link to that copy into the library
// directory; the returned object removes the link again.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/module/module.h"

namespace zyl::test {

struct ProviderLibraryCase {
  std::string what;
  std::u16string library;  // the registry text
  bool binds;
};

class ProviderLibraryCases {
 public:
  // `side` and `other` are paths of libraries in the library directory.
  ProviderLibraryCases(const std::string& side, const std::string& other, const std::string& scratch) {
    namespace fs = std::filesystem;
    const std::string dir(zyl::platform::LibraryDirectory());
    const std::string file = fs::path(side).filename().string();
    const std::string outside_dir = scratch + "/outside";
    fs::create_directories(outside_dir);
    const std::string outside = outside_dir + "/" + file;
    fs::copy_file(side, outside, fs::copy_options::overwrite_existing);
    link_ = dir + "/libZylOutsideLink" + std::to_string(::getpid()) + ".so";
    fs::remove(link_);
    fs::create_symlink(outside, link_);
    // From the library directory up to "/" and down again to the copy.
    std::string up = dir;
    for (char c : dir)
      if (c == '/') up += "/..";
    const std::string stem = file.substr(3, file.size() - 6);  // lib<stem>.so
    cases_ = {
        {"bare name, found in the library directory", Wide(stem + "_x64.dll"), true},
        {"absolute path inside the library directory", Wide(dir + "/" + file), true},
        {"absolute path outside the library directory", Wide(outside), false},
        {"relative path with ..", Wide("../" + fs::path(dir).filename().string() + "/" + file), false},
        {"absolute path leading out through ..", Wide(up + outside), false},
        {"Windows path leading out through ..", Wide(dir + "\\..\\" + file), false},
        {"symbolic link in the library directory leading out", Wide(link_), false},
        {"library lacking the required entry points", Wide(other), false},
        {"library that does not exist", Wide(dir + "/libNoSuchProvider.so"), false},
    };
  }
  ~ProviderLibraryCases() {
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
  }
  ProviderLibraryCases(const ProviderLibraryCases&) = delete;
  ProviderLibraryCases& operator=(const ProviderLibraryCases&) = delete;

  const std::vector<ProviderLibraryCase>& cases() const { return cases_; }

 private:
  static std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

  std::string link_;
  std::vector<ProviderLibraryCase> cases_;
};

}  // namespace zyl::test
