/*
 * Drives the Win32-style loader calls against a shared library and checks the handles, reference
 * counts and last-error codes they give. The library appends a word for its constructor, DllMain
 * calls and destructor to a log file named by an environment variable; the fixture sets that up
 * before a test, and the test reads the words back. Cases that need another environment at start,
 * or a process exit, run in a child process that reports back. A test must free every reference it
 * takes, or the library stays loaded and the next test sees no ctor or attach.
 */
#include "platform/module/module.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "tests/support/child_process.h"

namespace {

using AddFn = int (*)(int, int);

// Each test gets a fresh log file for the probe library's lifetime events.
class ModuleTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart; tests within one process reuse the same
  // name, so the file is removed first. Child processes inherit the variable and log to the same
  // file.
  void SetUp() override {
    log_ = ::testing::TempDir() + "modprobe_" + std::to_string(getpid()) + ".log";
    std::remove(log_.c_str());
    setenv("ZYL_MODPROBE_LOG", log_.c_str(), 1);
    unsetenv("ZYL_MODPROBE_FAIL");
  }
  // The variable goes first: the probe opens its log in append mode, so a late event would create
  // the file again.
  void TearDown() override {
    unsetenv("ZYL_MODPROBE_LOG");
    std::remove(log_.c_str());
  }
  // Rereads the whole file on each call, so successive calls show the history so far. A file that
  // was never created gives an empty list.
  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string log_;
};

using Lines = std::vector<std::string>;

// Letter case, an _x64 or _x86 suffix, a .dll ending and the lib...so form must all lead to the
// same file.
TEST_F(ModuleTest, WindowsStyleNamesMapToTheSharedLibrary) {
  const char* names[] = {"ZylModProbe_x64.dll", "ZYLMODPROBE_X64.DLL", "zylmodprobe.dll", "ZylModProbe",
                         "libZylModProbe.so", "ZylModProbe_x86.DLL"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    HMODULE h = LoadLibraryA(name);
    ASSERT_NE(h, nullptr) << GetLastError();
    auto add = reinterpret_cast<AddFn>(GetProcAddress(h, "ZylProbeAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    // Dropping the only reference unloads the library, so the next spelling has to be resolved
    // anew instead of matching a loaded module.
    EXPECT_TRUE(FreeLibrary(h));
  }
  HMODULE w = LoadLibraryW(u"ZylModProbe_x64.dll");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(FreeLibrary(w));
}

// Three spellings with different flags must give one handle. Each successful load still counts, so
// three loads need three frees.
TEST_F(ModuleTest, FullPathWithDllNameMapsToTheLibraryBesideIt) {
  std::string dir(zyl::platform::LibraryDirectory());
  HMODULE h = LoadLibraryA((dir + "/ZylModProbe_x64.dll").c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  HMODULE h2 = LoadLibraryExA((dir + "/libZylModProbe.so").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_EQ(h2, h);
  HMODULE h3 = LoadLibraryExW(u"ZylModProbe", nullptr,
                              LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  ASSERT_EQ(h3, h);
  EXPECT_TRUE(FreeLibrary(h3));
  EXPECT_TRUE(FreeLibrary(h2));
  EXPECT_TRUE(FreeLibrary(h));
}

// Prints the path of the loaded module and exits 0, or prints the error code and exits 1. The
// parent checks both the line and the exit code.
ZYL_CHILD(load_from_lib_dir) {
  HMODULE h = LoadLibraryA(args.at(0).c_str());
  if (h == nullptr) {
    zyl::test::ChildSay("error " + std::to_string(GetLastError()));
    return 1;
  }
  char path[1024];
  DWORD n = GetModuleFileNameA(h, path, sizeof path);
  zyl::test::ChildSay(std::string(path, n));
  return 0;
}

TEST_F(ModuleTest, LibraryDirectoryFromEnvironment) {
  // A directory holding the probe under another deliverable's name.
  std::string dir = ::testing::TempDir() + "zyl_libdir_" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p '" + dir + "' && cp '" + std::string(zyl::platform::LibraryDirectory()) +
                    "/libZylModProbe.so' '" + dir + "/libOtherProbe.so'")
                       .c_str()),
            0);
  // Both children must start while the variable is set, as they take their environment from this
  // process. It is cleared before any assertion can leave the test early.
  setenv("ZYL_LIB_DIR", dir.c_str(), 1);
  auto found = zyl::test::ChildProcess::Start("load_from_lib_dir", {"OTHERPROBE_x64.dll"});
  auto missing = zyl::test::ChildProcess::Start("load_from_lib_dir", {"ZylModProbe_x64.dll"});
  unsetenv("ZYL_LIB_DIR");
  auto line = found.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, dir + "/libOtherProbe.so");
  EXPECT_EQ(found.Wait(std::chrono::seconds(10)), 0);
  line = missing.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value());
  // The probe's usual name is absent from the new directory, so this failure shows that the
  // variable replaces the default directory and does not merely add one.
  EXPECT_EQ(*line, "error " + std::to_string(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(missing.Wait(std::chrono::seconds(10)), 1);
  system(("rm -rf '" + dir + "'").c_str());
}

// Two names for one library take the count to 2: the first free logs nothing, the second brings it
// to 0 and unloads.
TEST_F(ModuleTest, AttachOnFirstLoadDetachOnLastFree) {
  HMODULE a = LoadLibraryA("ZylModProbe_x64.dll");
  ASSERT_NE(a, nullptr);
  HMODULE b = LoadLibraryW(u"ZylModProbe.dll");
  ASSERT_EQ(a, b);
  EXPECT_EQ(Events(), (Lines{"ctor", "attach"}));
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(Events(), (Lines{"ctor", "attach"})) << "one reference is still held";
  EXPECT_NE(GetProcAddress(a, "ZylProbeAdd"), nullptr);
  EXPECT_TRUE(FreeLibrary(a));
  // DllMain runs inside the lifetime of the library's statics: after their construction on load
  // and before their destruction on unload.
  EXPECT_EQ(Events(), (Lines{"ctor", "attach", "detach", "dtor"}));
  EXPECT_EQ(GetModuleHandleA("ZylModProbe_x64.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // Clears the code left by the previous call, so that the value checked below must come from
  // GetProcAddress.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(a, "ZylProbeAdd"), nullptr) << "a stale handle is refused, not used";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, FalseFromAttachFailsTheLoadAndUnloads) {
  setenv("ZYL_MODPROBE_FAIL", "1", 1);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("ZylModProbe"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  // The probe logs its attach before returning FALSE. The loader then still calls DllMain for
  // detach and unloads, which gives all four words.
  EXPECT_EQ(Events(), (Lines{"ctor", "attach", "detach", "dtor"}));
  unsetenv("ZYL_MODPROBE_FAIL");
  // A refused attach must leave no trace in the loader: the same name loads normally once the
  // probe agrees.
  HMODULE h = LoadLibraryA("ZylModProbe");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(ModuleTest, ProcAddressByNameOnlyAndMissingNames) {
  HMODULE h = LoadLibraryA("ZylModProbe");
  ASSERT_NE(h, nullptr);
  // Win32 takes a name pointer of at most 0xFFFF as an ordinal, so 1 and 0xFFFF are the ends of
  // that range. These values must be refused without being read as strings.
  const LPCSTR ordinals[] = {reinterpret_cast<LPCSTR>(1), reinterpret_cast<LPCSTR>(0xFFFF), nullptr};
  for (LPCSTR ordinal : ordinals) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, ordinal), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(h));
}

// A lookup that fails in the dynamic linker leaves its message on the
// calling thread's heap until it is read off; the loader reads it off, so a
// thread keeps nothing of it (a thread still ending when its process exits
// had that block reported as a leak).
TEST_F(ModuleTest, FailedLookupsLeaveNoMessageOnTheThread) {
  // The order of the cases matters: the first leaves a reference to the library behind, and the
  // second frees it.
  struct Case {
    const char* name;
    void (*lookups)();
  } cases[] = {
      {"a missing export",
       [] {
         HMODULE h = LoadLibraryA("ZylModProbe");
         EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
         // Keeps the library: its unload is the next case.
         EXPECT_NE(GetProcAddress(h, "ZylProbeAdd"), nullptr);
         // Fails once more after a success, so that the thread's last lookup is a failed one.
         EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
       }},
      {"the last reference freed",
       [] { EXPECT_TRUE(FreeLibrary(GetModuleHandleA("ZylModProbe"))); }},
      {"a module that is not loaded", [] { EXPECT_EQ(GetModuleHandleA("NoSuchLibrary"), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool none = false;
    std::string left;
    // dlerror keeps its state per thread, so each case gets a new thread that starts with no
    // message. The join comes before the results are read, so they need no lock.
    std::thread([&] {
      c.lookups();
      const char* message = dlerror();  // the thread's own, gone with it
      none = message == nullptr;
      // Copies the text, because the message belongs to a thread that is about to end.
      if (message) left = message;
    }).join();
    EXPECT_TRUE(none) << left;
  }
}

// The two flag cases name a library that does exist, so their error can only come from the flags.
TEST_F(ModuleTest, MissingModulesAndRefusedFlags) {
  struct Case {
    const char* name;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"NoSuchLibrary_x64.dll", 0, ERROR_MOD_NOT_FOUND},
      {"/nonexistent/dir/ZylModProbe_x64.dll", 0, ERROR_MOD_NOT_FOUND},
      {"/nonexistent/libfoo.so", 0, ERROR_MOD_NOT_FOUND},
      {"", 0, ERROR_MOD_NOT_FOUND},
      {"ZylModProbe", DONT_RESOLVE_DLL_REFERENCES, ERROR_INVALID_PARAMETER},
      {"ZylModProbe", LOAD_LIBRARY_AS_DATAFILE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExA(c.name, nullptr, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(Events().empty()) << "nothing was loaded";
}

TEST_F(ModuleTest, FileNameWithTruncationRule) {
  HMODULE h = LoadLibraryA("ZylModProbe_x64.dll");
  ASSERT_NE(h, nullptr);
  // The reported path is that of the file really loaded, not the .dll name that was asked for.
  std::string expected = std::string(zyl::platform::LibraryDirectory()) + "/libZylModProbe.so";
  WCHAR wide[1024];
  DWORD n = GetModuleFileNameW(h, wide, 1024);
  // On success the return value counts characters without the terminator.
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(std::u16string(wide, n), std::u16string(expected.begin(), expected.end()));
  EXPECT_EQ(wide[n], 0);

  // Too small: the first size-1 characters, a terminator, size returned.
  WCHAR small[8];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(h, small, 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A buffer of 8 holds 7 characters and the terminator, yet the call returns 8.
  EXPECT_EQ(std::u16string(small), std::u16string(expected.begin(), expected.begin() + 7));
  // Exactly the length: no room for the terminator, still truncated.
  std::vector<char> exact(expected.size());
  SetLastError(0);
  // The return value alone can't reveal this truncation. With a 40-character path, a 40-byte
  // buffer gets 39 characters and a terminator and the call returns 40, just as a large buffer
  // would; only the last error differs.
  EXPECT_EQ(GetModuleFileNameA(h, exact.data(), static_cast<DWORD>(exact.size())), expected.size());
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(exact.back(), 0);

  char self[1024];
  DWORD m = GetModuleFileNameA(nullptr, self, sizeof self);
  ASSERT_GT(m, 0u);
  EXPECT_EQ(std::string(self, m), zyl::test::SelfExe());
  EXPECT_TRUE(FreeLibrary(h));
  // An address on the stack stands for no loaded module, so nothing is returned even though the
  // buffer is large enough.
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&wide), self, sizeof self), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, ModuleHandleFromAddressAndRefcountFlags) {
  HMODULE h = LoadLibraryA("ZylModProbe");
  ASSERT_NE(h, nullptr);
  FARPROC add = GetProcAddress(h, "ZylProbeAdd");
  HMODULE by_address = nullptr;
  // Any address inside the module will do; here it is an exported function. The flag leaves the
  // count at 1, so by_address must not be freed.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(add), &by_address));
  EXPECT_EQ(by_address, h);
  EXPECT_EQ(GetModuleHandleW(u"zylmodprobe_X64.DLL"), h);

  // Without UNCHANGED_REFCOUNT the handle holds a reference of its own.
  HMODULE counted = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(add), &counted));
  EXPECT_EQ(counted, h);
  // The count is 2 here, from the load and from counted. Freeing h leaves the library attached
  // until counted is freed too.
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(Events(), (Lines{"ctor", "attach"}));
  EXPECT_TRUE(FreeLibrary(counted));
  EXPECT_EQ(Events(), (Lines{"ctor", "attach", "detach", "dtor"}));

  // The executable: by null name and by an address inside it.
  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  HMODULE self_by_address = nullptr;
  // Static, so that its address lies in the executable's image; a local would be on the stack,
  // outside any module.
  static int marker;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&marker),
                                 &self_by_address));
  EXPECT_EQ(self_by_address, self);
  EXPECT_TRUE(DisableThreadLibraryCalls(self));

  // Starts as a non-null value, so that the null found afterwards proves the failing call wrote
  // it.
  HMODULE out = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  nullptr, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Four threads make 400 load and free pairs. Overlapping loads share one attach, so the number of
// attaches varies between runs and only their alternation can be checked.
TEST_F(ModuleTest, ConcurrentLoadAndFreeKeepAttachAndDetachPaired) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        HMODULE h = LoadLibraryA("ZylModProbe_x64.dll");
        // A failed ASSERT_ returns from this lambda only; the other threads run on and are still
        // joined.
        ASSERT_NE(h, nullptr);
        auto add = reinterpret_cast<AddFn>(GetProcAddress(h, "ZylProbeAdd"));
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add(i, 1), i + 1);
        ASSERT_TRUE(FreeLibrary(h));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every attach is followed by its detach before the next attach.
  std::vector<std::string> calls;
  for (const std::string& e : Events())
    if (e == "attach" || e == "detach") calls.push_back(e);
  ASSERT_FALSE(calls.empty());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i % 2 == 0 ? "attach" : "detach") << i;
  // An even count means the last entry is a detach, so nothing stayed attached.
  EXPECT_EQ(calls.size() % 2, 0u);
  EXPECT_EQ(GetModuleHandleA("ZylModProbe"), nullptr);
}

ZYL_CHILD(load_probe_and_exit) {
  HMODULE h = LoadLibraryA("ZylModProbe_x64.dll");
  if (h == nullptr) return 2;
  zyl::test::ChildSay("loaded");
  return 0;  // normal exit with the library still loaded
}

// The child's exit, not FreeLibrary, ends the library, so DllMain gets a non-null reserved
// argument and logs detach-exit. The log is read after Wait, because those words are written while
// the child exits.
TEST_F(ModuleTest, ProcessExitDetachesLibrariesStillLoaded) {
  auto child = zyl::test::ChildProcess::Start("load_probe_and_exit");
  ASSERT_TRUE(child.WaitForLine("loaded", std::chrono::seconds(10)));
  auto code = child.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(Events(), (Lines{"ctor", "attach", "detach-exit", "dtor"}));
}

}  // namespace
