// The registry store shared by several processes of one instance.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/registry/registry_api.h"
#include "platform/registry/tests/registry_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

constexpr auto kWait = std::chrono::seconds(60);
constexpr int kWriters = 4;
constexpr int kValuesEach = 200;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Writes kValuesEach values, each its own write, into a shared key and into
// keys of its own, as fast as it can.
ZYL_CHILD(registry_writer) {
  const std::string id = args.at(0);
  if (!ChildHear(std::chrono::seconds(30))) return 3;  // start together
  for (int i = 0; i < kValuesEach; ++i) {
    std::string name = "w" + id + "-" + std::to_string(i);
    DWORD value = static_cast<DWORD>(std::stoi(id) * 100000 + i);
    if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Shared", Wide(name).c_str(), REG_DWORD,
                        &value, 4) != ERROR_SUCCESS) {
      return 1;
    }
    if (i % 20 == 0) {
      HKEY key = nullptr;
      std::u16string sub = u"Software\\Shared\\k" + Wide(id) + u"-" + Wide(std::to_string(i));
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key, nullptr) != ERROR_SUCCESS) {
        return 2;
      }
      RegCloseKey(key);
    }
  }
  return 0;
}

class RegistryProcessTest : public InstanceTest {};

// The store does not exist yet when the writers start: they also race to
// create it (WAL switch, schema) before they race to write.
TEST_F(RegistryProcessTest, ConcurrentWritersLoseNothing) {
  std::vector<ChildProcess> children;
  for (int i = 0; i < kWriters; ++i) children.push_back(ChildProcess::Start("registry_writer", {std::to_string(i + 1)}));
  for (auto& child : children) ASSERT_TRUE(child.WriteLine("go"));
  for (auto& child : children) {
    auto code = child.Wait(kWait);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_READ, key.out()),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  DWORD values = 0, sub_keys = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(values, static_cast<DWORD>(kWriters * kValuesEach));
  EXPECT_EQ(sub_keys, static_cast<DWORD>(kWriters * kValuesEach / 20));
  for (int w = 1; w <= kWriters; ++w) {
    for (int i = 0; i < kValuesEach; ++i) {
      std::u16string name = Wide("w" + std::to_string(w) + "-" + std::to_string(i));
      DWORD value = 0, size = 4;
      ASSERT_EQ(RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size),
                static_cast<LSTATUS>(ERROR_SUCCESS));
      EXPECT_EQ(value, static_cast<DWORD>(w * 100000 + i));
    }
  }
}

// Opens the store as root, then drops to an unprivileged user and reports
// what it may write.
ZYL_CHILD(registry_unprivileged) {
  HKEY probe = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &probe) != ERROR_SUCCESS) return 10;
  RegCloseKey(probe);
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 11;
  auto report = [](const char* what, LSTATUS rc) { ChildSay(std::string(what) + "=" + std::to_string(rc)); };
  HKEY key = nullptr;
  report("create-hklm", RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Denied", 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, &key, nullptr));
  report("write-open-hklm", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Existing", 0, KEY_WRITE, &key));
  report("read-open-hklm", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Existing", 0, KEY_READ, &key));
  if (key) RegCloseKey(key);
  DWORD one = 1;
  report("set-hklm", RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Existing", u"v", REG_DWORD, &one, 4));
  report("set-on-root", RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
  report("delete-hklm", RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Existing"));
  report("set-hkcu", RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Mine", u"v", REG_DWORD, &one, 4));
  report("set-other-user", RegSetKeyValueW(HKEY_USERS, u"0\\Software\\Theirs", u"v", REG_DWORD, &one, 4));
  return 0;
}

TEST_F(RegistryProcessTest, OnlyRootWritesTheMachineHive) {
  Key existing(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Existing"));
  auto child = ChildProcess::Start("registry_unprivileged");
  const std::string denied = std::to_string(ERROR_ACCESS_DENIED);
  const std::pair<const char*, std::string> expected[] = {
      {"create-hklm", denied}, {"write-open-hklm", denied}, {"read-open-hklm", "0"},
      {"set-hklm", denied},    {"set-on-root", denied},     {"delete-hklm", denied},
      {"set-hkcu", "0"},       {"set-other-user", denied},
  };
  for (const auto& [what, code] : expected) {
    auto line = child.ReadLine(kWait);
    ASSERT_TRUE(line.has_value()) << what;
    EXPECT_EQ(*line, std::string(what) + "=" + code);
  }
  auto code = child.Wait(kWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegGetValueW(HKEY_USERS, u"65534\\Software\\Mine", u"v", RRF_RT_REG_DWORD, nullptr, &value, &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  Key still;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Existing", 0, KEY_READ, still.out()),
            static_cast<LSTATUS>(ERROR_SUCCESS));
}

TEST_F(RegistryProcessTest, AForkedChildOpensItsOwnConnection) {
  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Forked"));
  ASSERT_EQ(SetDword(key, u"parent", 1), static_cast<LSTATUS>(ERROR_SUCCESS));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DWORD two = 2;
    LSTATUS rc = RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Forked", u"child", REG_DWORD, &two, 4);
    _exit(rc == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's connection still works and sees the child's write.
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegGetValueW(key, nullptr, u"child", RRF_RT_REG_DWORD, nullptr, &value, &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(SetDword(key, u"after", 3), static_cast<LSTATUS>(ERROR_SUCCESS));
}

}  // namespace
}  // namespace zyl::test
