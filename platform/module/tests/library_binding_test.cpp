#include "platform/module/library_binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/errors.h"

namespace {

using zyl::platform::LibraryBinding;
using zyl::platform::LibraryEntryPoint;
using zyl::platform::LibraryPlace;
using zyl::platform::OptionalEntry;
using zyl::platform::RequiredEntry;

using AddFn = int (*)(int, int);

// A slot value that a binding must never leave behind on failure.
AddFn Garbage() { return reinterpret_cast<AddFn>(static_cast<uintptr_t>(0x1)); }

bool ProbeLoaded() { return GetModuleHandleW(u"ZylModProbe_x64.dll") != nullptr; }

struct TableCase {
  const char* what;
  const char* library;
  const char* second_entry;
  bool second_required;
  HRESULT result;
  const char* missing_entry;
};

TEST(LibraryBindingTest, BindsAllRequiredEntryPointsOrNone) {
  const TableCase cases[] = {
      {"all entry points present", "ZylModProbe_x64.dll", "DllMain", true, S_OK, ""},
      {"an optional entry point missing", "ZylModProbe_x64.dll", "NoSuchEntry", false, S_OK, ""},
      {"a required entry point missing", "ZylModProbe_x64.dll", "NoSuchEntry", true,
       HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), "NoSuchEntry"},
      {"library missing", "NoSuchLibrary_x64.dll", "DllMain", true, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), ""},
      {"no name", "", "DllMain", true, E_INVALIDARG, ""},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(ProbeLoaded());
    AddFn add = Garbage();
    AddFn second = Garbage();
    const LibraryEntryPoint entries[] = {
        RequiredEntry("ZylProbeAdd", &add),
        c.second_required ? RequiredEntry(c.second_entry, &second) : OptionalEntry(c.second_entry, &second),
    };
    LibraryBinding binding;
    EXPECT_EQ(binding.Bind(c.library, entries), c.result);
    EXPECT_EQ(binding.missing_entry(), c.missing_entry);
    if (c.result == S_OK) {
      ASSERT_NE(add, nullptr);
      EXPECT_EQ(add(2, 3), 5);
      EXPECT_EQ(second != nullptr, c.second_required);
      EXPECT_TRUE(binding.bound());
      EXPECT_TRUE(ProbeLoaded());
      EXPECT_TRUE(binding.failure().empty());
      binding.Unbind();
    } else {
      // Nothing half-bound: every slot is null and the library is given back.
      EXPECT_EQ(add, nullptr);
      EXPECT_EQ(second, nullptr);
      EXPECT_FALSE(binding.bound());
      EXPECT_FALSE(binding.failure().empty());
    }
    EXPECT_FALSE(ProbeLoaded());
  }
}

TEST(LibraryBindingTest, TheLibraryDirectoryRuleRefusesACopyElsewhere) {
  namespace fs = std::filesystem;
  const std::string dir(zyl::platform::LibraryDirectory());
  const std::string outside = ::testing::TempDir() + "binding_" + std::to_string(getpid());
  fs::create_directories(outside);
  fs::copy_file(dir + "/libZylModProbe.so", outside + "/libZylModProbe.so",
                fs::copy_options::overwrite_existing);
  const std::string copy = outside + "/libZylModProbe.so";
  EXPECT_EQ(zyl::platform::LibraryPathInLibraryDirectory(copy), "");
  EXPECT_EQ(zyl::platform::LibraryPathInLibraryDirectory("ZylModProbe_x64.dll"),
            fs::canonical(dir + "/libZylModProbe.so").string());
  {
    AddFn add = Garbage();
    const LibraryEntryPoint entries[] = {RequiredEntry("ZylProbeAdd", &add)};
    LibraryBinding binding;
    EXPECT_EQ(binding.Bind(copy, entries), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(add, nullptr);
    EXPECT_NE(binding.failure().find("not in the library directory"), std::string::npos);
    // A library the code names itself may be bound from where it is.
    EXPECT_EQ(binding.Bind(copy, entries, LibraryPlace::kAsNamed), S_OK);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(1, 1), 2);
  }
  fs::remove_all(outside);
}

TEST(LibraryBindingTest, KeepLoadedAndDetachLeaveTheReferenceWithTheHolder) {
  AddFn add = nullptr;
  const LibraryEntryPoint entries[] = {RequiredEntry("ZylProbeAdd", &add)};
  HMODULE detached = nullptr;
  {
    LibraryBinding binding;
    ASSERT_EQ(binding.Bind("ZylModProbe_x64.dll", entries), S_OK);
    detached = binding.Detach();
    EXPECT_FALSE(binding.bound());
  }
  EXPECT_TRUE(ProbeLoaded());
  EXPECT_TRUE(FreeLibrary(detached));
  EXPECT_FALSE(ProbeLoaded());
}

}  // namespace
