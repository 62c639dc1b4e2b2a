#include "platform/crypto/data_protection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/crypto/tests/hex_bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::Bytes;
using zyl::test::FromHex;
using zyl::test::ToHex;

Bytes Protect(const std::string& secret, const char16_t* description, const std::string& entropy, DWORD flags) {
  DATA_BLOB in{static_cast<DWORD>(secret.size()), (BYTE*)secret.data()};
  DATA_BLOB ent{static_cast<DWORD>(entropy.size()), (BYTE*)entropy.data()};
  DATA_BLOB out{};
  EXPECT_TRUE(CryptProtectData(&in, description, entropy.empty() ? nullptr : &ent, nullptr, nullptr, flags, &out))
      << GetLastError();
  Bytes blob(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return blob;
}

// Opens a blob; returns the last error on failure.
DWORD Unprotect(Bytes blob, const std::string& entropy, std::string* secret, std::u16string* description = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB ent{static_cast<DWORD>(entropy.size()), (BYTE*)entropy.data()};
  DATA_BLOB out{};
  LPWSTR desc = nullptr;
  if (!CryptUnprotectData(&in, description ? &desc : nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    EXPECT_EQ(out.pbData, nullptr);
    return GetLastError();
  }
  secret->assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  if (description) {
    *description = desc;
    LocalFree(desc);
  }
  return ERROR_SUCCESS;
}

class DataProtectionTest : public zyl::test::InstanceTest {};

TEST_F(DataProtectionTest, RoundTripWithDescriptionAndEntropy) {
  for (DWORD flags : {0u, CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN}) {
    SCOPED_TRACE(flags);
    Bytes blob = Protect("pre-shared key bytes", u"PSK", "extra", flags);
    std::string secret;
    std::u16string description;
    ASSERT_EQ(Unprotect(blob, "extra", &secret, &description), ERROR_SUCCESS);
    EXPECT_EQ(secret, "pre-shared key bytes");
    EXPECT_EQ(description, u"PSK");
    EXPECT_EQ(Unprotect(blob, "other", &secret), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(Unprotect(blob, "", &secret), static_cast<DWORD>(NTE_BAD_DATA));
  }
  // The secret never appears in the blob, and two seals differ.
  Bytes a = Protect("0123456789abcdef", nullptr, "", 0), b = Protect("0123456789abcdef", nullptr, "", 0);
  EXPECT_NE(a, b);
  std::string as(a.begin(), a.end());
  EXPECT_EQ(as.find("0123456789abcdef"), std::string::npos);
  std::string secret;
  ASSERT_EQ(Unprotect(Protect("", nullptr, "", 0), "", &secret), ERROR_SUCCESS);
  EXPECT_EQ(secret, "");
}

TEST_F(DataProtectionTest, MachineKeyIsPrivate) {
  Protect("x", nullptr, "", 0);
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root() + "/keys/machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(DataProtectionTest, EveryChangedByteIsDetected) {
  Bytes blob = Protect("secret value", u"desc", "", CRYPTPROTECT_LOCAL_MACHINE);
  for (size_t i = 0; i < blob.size(); ++i) {
    Bytes changed = blob;
    changed[i] ^= 0x01;
    std::string secret;
    DWORD err = Unprotect(changed, "", &secret);
    EXPECT_TRUE(err == ERROR_INVALID_DATA || err == static_cast<DWORD>(NTE_BAD_DATA) ||
                err == static_cast<DWORD>(NTE_BAD_KEY_STATE))
        << "byte " << i << " error " << err;
  }
  struct {
    const char* name;
    size_t keep;
  } cuts[] = {{"empty", 0}, {"header_only", 20}, {"one_short", blob.size() - 1}};
  for (const auto& c : cuts) {
    std::string secret;
    EXPECT_EQ(Unprotect(Bytes(blob.begin(), blob.begin() + c.keep), "", &secret), ERROR_INVALID_DATA) << c.name;
  }
  Bytes longer = blob;
  longer.push_back(0);
  std::string secret;
  EXPECT_EQ(Unprotect(longer, "", &secret), ERROR_INVALID_DATA);
}

TEST_F(DataProtectionTest, ForeignInstanceCannotOpen) {
  Bytes blob = Protect("only here", nullptr, "", CRYPTPROTECT_LOCAL_MACHINE);
  {
    zyl::test::TempInstance other;
    std::string secret;
    EXPECT_EQ(Unprotect(blob, "", &secret), static_cast<DWORD>(NTE_BAD_DATA));
  }
  std::string secret;
  EXPECT_EQ(Unprotect(blob, "", &secret), ERROR_SUCCESS);
}

ZYL_CHILD(protect_child) {
  std::string secret = args.at(0);
  DATA_BLOB in{static_cast<DWORD>(secret.size()), (BYTE*)secret.data()};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out)) return 2;
  zyl::test::ChildSay(ToHex(out.pbData, out.cbData));
  LocalFree(out.pbData);
  return 0;
}

ZYL_CHILD(unprotect_child) {
  Bytes blob = FromHex(args.at(0));
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    zyl::test::ChildSay("error " + std::to_string(GetLastError()));
    return 1;
  }
  zyl::test::ChildSay(std::string(reinterpret_cast<char*>(out.pbData), out.cbData));
  LocalFree(out.pbData);
  return 0;
}

TEST_F(DataProtectionTest, AnotherProcessOfTheInstanceOpensTheBlob) {
  Bytes blob = Protect("shared secret", nullptr, "", CRYPTPROTECT_LOCAL_MACHINE);
  auto child = zyl::test::ChildProcess::Start("unprotect_child", {ToHex(blob.data(), blob.size())});
  auto line = child.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "shared secret");
  EXPECT_EQ(child.Wait(10s), 0);
}

TEST_F(DataProtectionTest, ConcurrentFirstUseCreatesOneKey) {
  // Several processes create the key at once; every blob opens afterwards, so
  // they all sealed under the same key.
  std::vector<zyl::test::ChildProcess> children;
  for (int i = 0; i < 6; ++i)
    children.push_back(zyl::test::ChildProcess::Start("protect_child", {"secret" + std::to_string(i)}));
  for (int i = 0; i < 6; ++i) {
    auto line = children[i].ReadLine(10s);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(children[i].Wait(10s), 0);
    std::string secret;
    EXPECT_EQ(Unprotect(FromHex(*line), "", &secret), ERROR_SUCCESS);
    EXPECT_EQ(secret, "secret" + std::to_string(i));
  }
}

TEST_F(DataProtectionTest, BadArguments) {
  DATA_BLOB out{};
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DATA_BLOB bad{4, nullptr};
  EXPECT_FALSE(CryptUnprotectData(&bad, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
