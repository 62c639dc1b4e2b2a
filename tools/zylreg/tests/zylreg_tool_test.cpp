// The zylreg program against a real instance: init, add, query, delete,
// export and import, with whole-file import semantics.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "platform/registry/registry_api.h"
#include "platform/registry/tests/registry_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

// Runs the zylreg program as a child process against a test instance and checks it from both
// sides: its exit code and printed text, and the store itself as read through the registry API.
// Each tool call goes through Zylreg(), while KeyExists() and Capture() look at the keys without
// the tool, so an error in the tool's own reading cannot hide one in its writing. Steps inside a
// test build on the state left by earlier steps, so their order matters. The last test writes
// damage straight into the store with SQL.
constexpr auto kWait = std::chrono::seconds(30);

struct ToolRun {
  // Starts at -1 so that a result that was not filled in cannot pass for success.
  int code = -1;
  std::string output;  // stdout and stderr together
};

// The arguments are shell text, so a key path needs single quotes to keep its backslashes. "exec"
// replaces the shell with the tool, which makes the child's exit code the tool's own.
ToolRun Zylreg(const std::string& args, const std::string& input = "") {
  std::string command = std::string("exec '") + ZYLREG_PATH + "' " + args + " 2>&1";
  auto child = ChildProcess::StartProgram("/bin/sh", {"-c", command});
  // Empty input is passed as null, not as an empty text, so a test that expects a question has to
  // supply an answer.
  auto run = child.Finish(input.empty() ? nullptr : &input, kWait);
  return ToolRun{run.code, run.output};
}

// Every key below `path` with its values: "key path" -> (name -> (type, data)).
using Snapshot = std::map<std::u16string, std::map<std::u16string, std::pair<DWORD, std::string>>>;

// Walks the branch depth first and adds to `out`. It returns void because ASSERT_* needs that; a
// failed assertion leaves this call only, and the caller goes on with a partial snapshot.
void Capture(HKEY root, const std::u16string& path, Snapshot* out) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key), static_cast<LSTATUS>(ERROR_SUCCESS));
  // Indexing the map creates the entry even when the key has no values, so empty keys take part in
  // the comparison as well.
  auto& values = (*out)[path];
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD chars = 256, type = 0, size = 0;
    // The first call passes no data buffer and only asks for the type and size; the second one
    // fetches the data into a string of that size.
    if (RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::string data(size, '\0');
    // The first call replaced `chars` with the length of the name, so the buffer's capacity has to
    // be set again.
    chars = 256;
    ASSERT_EQ(RegEnumValueW(key, i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    values[std::u16string(name, chars)] = {type, data};
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Each level reopens its key by the full path from `root`, which is also the map key, so two
    // snapshots match only if the names are spelled alike.
    Capture(root, path + u"\\" + std::u16string(name, chars), out);
  }
  RegCloseKey(key);
}

bool KeyExists(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

class ZylregTest : public InstanceTest {};

TEST_F(ZylregTest, InitCreatesTheLayoutAndTheBaseKeys) {
  ToolRun r = Zylreg("init");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\OSTLIN"));
  for (const char* dir : {"run", "trace", "diagnosis", "keys", "certs", "dump"}) {
    struct stat st;
    // Asserted, not just expected, because `st` holds nothing usable when stat fails.
    ASSERT_EQ(stat(instance_->Path(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << dir;
  }
  EXPECT_EQ(Zylreg("init").code, 0);  // again: nothing to do, still fine
}

TEST_F(ZylregTest, AddQueryDelete) {
  // One "add" per row, checked twice: `type` and `bytes` against the stored value, `shown` against
  // the printed line. `bytes` is a std::string with an explicit length because the data contains
  // zero bytes.
  struct Case {
    const char* args;
    DWORD type;
    std::string bytes;
    const char* shown;
  };
  // Gives the UTF-16 bytes without a terminator; the rows append their own. "a\0b" thus becomes a,
  // NUL, b, NUL and a closing NUL, 10 bytes in all.
  auto wide = [](const std::u16string& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
  };
  const Case cases[] = {
      {"/v Str /d \"two words\"", REG_SZ, wide(u"two words") + std::string(2, '\0'), "Str    REG_SZ    two words"},
      {"/v Exp /t REG_EXPAND_SZ /d %HOME%", REG_EXPAND_SZ, wide(u"%HOME%") + std::string(2, '\0'), "REG_EXPAND_SZ    %HOME%"},
      {"/v Dw /t REG_DWORD /d 0x10", REG_DWORD, std::string("\x10\0\0\0", 4), "Dw    REG_DWORD    0x10"},
      {"/v Dec /t reg_dword /d 4294967295", REG_DWORD, std::string(4, '\xff'), "Dec    REG_DWORD    0xffffffff"},
      {"/v Qw /t REG_QWORD /d 0x100000000", REG_QWORD, std::string("\0\0\0\0\1\0\0\0", 8), "Qw    REG_QWORD    0x100000000"},
      {"/v Bin /t REG_BINARY /d 00ff", REG_BINARY, std::string("\x00\xff", 2), "Bin    REG_BINARY    00FF"},
      {"/v Multi /t REG_MULTI_SZ /d 'a\\0b'", REG_MULTI_SZ, wide(u"a") + std::string(2, '\0') + wide(u"b") + std::string(4, '\0'), "Multi    REG_MULTI_SZ    a\\0b"},
      {"/ve /d dflt", REG_SZ, wide(u"dflt") + std::string(2, '\0'), "(Default)    REG_SZ    dflt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The rows share one key and "/f" keeps the tool from asking, since no input is supplied here.
    ToolRun r = Zylreg(std::string("add 'HKLM\\Software\\Tool' ") + c.args + " /f");
    ASSERT_EQ(r.code, 0) << r.output;
    std::string name;
    std::istringstream(std::string(c.args)) >> name >> name;
    // The second word of the arguments is the value name. For "/ve" that word is "/d", so it is
    // dropped and the empty name of the default value is used.
    std::u16string wname = std::string(c.args).rfind("/ve", 0) == 0 ? u"" : std::u16string(name.begin(), name.end());
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tool", 0, KEY_READ, &key), static_cast<LSTATUS>(ERROR_SUCCESS));
    // 64 bytes are enough for the table: its longest entry, "two words" with terminator, takes 20.
    DWORD type = 0, size = 64;
    char data[64];
    ASSERT_EQ(RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    RegCloseKey(key);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(data, size), c.bytes);
    // Asks with another spelling of the path, so this also proves that key lookup ignores case.
    r = Zylreg("query 'HKLM\\SOFTWARE\\tool'");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.output.find(c.shown), std::string::npos) << r.output;
  }
  // 0x1ffffffff needs 33 bits and must be refused, not cut down to 0xffffffff.
  EXPECT_NE(Zylreg("add 'HKLM\\Software\\Tool' /v Bad /t REG_DWORD /d 0x1ffffffff /f").code, 0);
  EXPECT_NE(Zylreg("add 'HKXX\\Software\\Tool' /v A /f").code, 0);

  // Overwriting without /f asks; "no" keeps the value.
  ToolRun r = Zylreg("add 'HKLM\\Software\\Tool' /v Dw /t REG_DWORD /d 1", "n");
  EXPECT_NE(r.code, 0);
  // The table stored 0x10 under "Dw"; seeing it again shows that the refused overwrite left it
  // alone, and "dw" still finds it.
  EXPECT_NE(Zylreg("query 'HKLM\\Software\\Tool' /v dw").output.find("0x10"), std::string::npos);

  // Query of one value, recursive query, missing value.
  ASSERT_EQ(Zylreg("add 'HKLM\\Software\\Tool\\Sub' /v Deep /d x /f").code, 0);
  // "Deep" exists only in the subkey, so the match must come from the recursion and carry the
  // subkey's heading.
  r = Zylreg("query 'HKLM\\Software\\Tool' /v Deep /s");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.output.find("HKEY_LOCAL_MACHINE\\Software\\Tool\\Sub\n    Deep    REG_SZ    x"), std::string::npos) << r.output;
  EXPECT_NE(Zylreg("query 'HKLM\\Software\\Tool' /v Missing").code, 0);
  // Value names match as the registry matches them, beyond ASCII too.
  ASSERT_EQ(Zylreg("add 'HKLM\\Software\\Tool' /v Größe /d 3 /f").code, 0);
  // The ß stays as it is because it has no single-character capital in simple case mapping. The
  // output shows the stored spelling, not the one asked for.
  r = Zylreg("query 'HKLM\\Software\\Tool' /v GRÖßE");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Größe    REG_SZ    3"), std::string::npos) << r.output;

  // Deleting a value, all values, the key.
  EXPECT_EQ(Zylreg("delete 'HKLM\\Software\\Tool' /v Str /f").code, 0);
  EXPECT_NE(Zylreg("query 'HKLM\\Software\\Tool' /v Str").code, 0);
  EXPECT_EQ(Zylreg("delete 'HKLM\\Software\\Tool' /va /f").code, 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tool", 0, KEY_READ, &key), static_cast<LSTATUS>(ERROR_SUCCESS));
  // Both counters start at values the checks below reject, so a failed RegQueryInfoKeyW cannot
  // look like a pass. "/va" removes the values but must leave the subkey "Sub".
  DWORD values = 9, sub_keys = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  EXPECT_EQ(values, 0u);
  EXPECT_EQ(sub_keys, 1u);
  EXPECT_NE(Zylreg("delete 'HKLM\\Software\\Tool'", "no").code, 0);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Tool"));
  // "Sub" is still there, so this also covers deleting a key that has children.
  EXPECT_EQ(Zylreg("delete 'HKLM\\Software\\Tool'", "yes").code, 0);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Tool"));
}

TEST_F(ZylregTest, ExportDeleteImportRestoresTheBranch) {
  ASSERT_EQ(Zylreg("init").code, 0);
  const char* adds[] = {
      "'HKLM\\Software\\Halvorn\\ZYL\\Cfg' /v Port /t REG_DWORD /d 8080",
      "'HKLM\\Software\\Halvorn\\ZYL\\Cfg' /v Name /d 'quote \" and \\ backslash'",
      "'HKLM\\Software\\Halvorn\\ZYL\\Cfg' /v Path /t REG_EXPAND_SZ /d '%ROOT%\\bin'",
      "'HKLM\\Software\\Halvorn\\ZYL\\Cfg' /v List /t REG_MULTI_SZ /d 'one\\0two\\0three'",
      "'HKLM\\Software\\Halvorn\\ZYL\\Cfg' /v Big /t REG_QWORD /d 0x123456789abcdef0",
      "'HKLM\\Software\\Halvorn\\ZYL\\Cfg\\Deep\\Deeper' /ve /t REG_BINARY /d "
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627",
      "'HKLM\\Software\\Halvorn\\ZYL\\Cfg\\Empty'",
      "'HKLM\\Software\\Halvorn\\ZYL\\Cfg\\Uni' /v Größe /d 'Straße €'",
  };
  for (const char* a : adds) ASSERT_EQ(Zylreg(std::string("add ") + a + " /f").code, 0) << a;
  // Unterminated and odd-typed data survive too.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Cfg", 0, KEY_ALL_ACCESS, &key), static_cast<LSTATUS>(ERROR_SUCCESS));
  // Six bytes are three UTF-16 units with no terminator. The tool's "add" appends one to string
  // data, so this value has to be written through the API.
  ASSERT_EQ(RegSetValueExW(key, u"Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 6), static_cast<LSTATUS>(ERROR_SUCCESS));
  // "add" accepts known type names only, so an arbitrary type number also needs the API.
  ASSERT_EQ(RegSetValueExW(key, u"Odd", 0, 0x4711, reinterpret_cast<const BYTE*>("x"), 1), static_cast<LSTATUS>(ERROR_SUCCESS));
  RegCloseKey(key);

  Snapshot before;
  Capture(HKEY_LOCAL_MACHINE, u"Software\\Halvorn", &before);
  std::string file = instance_->Path("branch.reg");
  ASSERT_EQ(Zylreg("export 'HKLM\\Software\\Halvorn' '" + file + "'").code, 0);
  EXPECT_NE(Zylreg("export 'HKLM\\Software\\Halvorn' '" + file + "'", "n").code, 0);  // exists: asks
  ASSERT_EQ(Zylreg("export 'HKLM\\Software\\Halvorn' '" + file + "' /y").code, 0);
  ASSERT_EQ(Zylreg("delete 'HKLM\\Software\\Halvorn' /f").code, 0);
  // The branch must really be gone, otherwise the comparison below would pass without the import
  // doing anything.
  ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Halvorn"));
  ToolRun r = Zylreg("import '" + file + "'");
  ASSERT_EQ(r.code, 0) << r.output;
  Snapshot after;
  Capture(HKEY_LOCAL_MACHINE, u"Software\\Halvorn", &after);
  EXPECT_EQ(after, before);
  // Guards against two equally incomplete snapshots. The eight keys are Halvorn, ZYL, OSTLIN, Cfg,
  // Deep, Deeper, Empty and Uni.
  EXPECT_EQ(after.size(), 8u);
}

TEST_F(ZylregTest, AMalformedFileIsRefusedWithItsLineAndChangesNothing) {
  ASSERT_EQ(Zylreg("add 'HKLM\\Software\\Keep' /v v /d original /f").code, 0);
  std::string file = instance_->Path("bad.reg");
  {
    std::ofstream f(file, std::ios::binary);
    // The bad value is the seventh line, counting the blank one. The valid lines before it would
    // create one key and change another, which shows whether anything was applied early.
    f << "Windows Registry Editor Version 5.00\r\n"
         "\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n"
         "\"a\"=\"b\"\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Keep]\r\n"
         "\"v\"=\"changed\"\r\n"
         "\"broken\"=dword:nothex\r\n";
  }
  ToolRun r = Zylreg("import '" + file + "'");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.output.find("bad.reg:7:"), std::string::npos) << r.output;
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\New"));
  EXPECT_NE(Zylreg("query 'HKLM\\Software\\Keep' /v v").output.find("original"), std::string::npos);

  // A file that parses but fails while applying is undone as a whole too:
  // the last statement deletes a hive root, which is refused.
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << "Windows Registry Editor Version 5.00\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n"
         "\"a\"=\"b\"\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Keep]\r\n"
         "\"v\"=\"changed\"\r\n"
         "[-HKEY_LOCAL_MACHINE]\r\n";
  }
  r = Zylreg("import '" + file + "'");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.output.find("bad.reg:6:"), std::string::npos) << r.output;
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\New"));
  EXPECT_NE(Zylreg("query 'HKLM\\Software\\Keep' /v v").output.find("original"), std::string::npos);
}

// A damaged or hostile store: the recursive walks of query and export end
// with an error instead of following a loop or an endless chain (and
// running out of stack).
TEST_F(ZylregTest, RecursiveWalksRefuseDamagedTrees) {
  // An SQL expression for the row id of the key "A"; each kind of damage is hung below that key.
  const std::string hostile = KeyIdSql({"SOFTWARE", "HOSTILE", "A"});
  struct Case {
    const char* name;
    std::string damage;
  } cases[] = {
      {"loop through the hive root", "UPDATE keys SET parent = " + hostile + " WHERE id = 1;"},
      {"empty subkey name",
       "INSERT INTO keys(parent, name, lname, nlen, written) VALUES(" + hostile + ", X'', X'', 0, 0);"},
      {"60000 levels", ChainSql(hostile, 60000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Zylreg("add 'HKLM\\Software\\Hostile\\A' /v v /d 1 /f").code, 0);
    ASSERT_EQ(RunStoreSql(root(), c.damage), SQLITE_OK);
    for (const std::string& command : {std::string("query 'HKLM\\Software\\Hostile' /s"),
                                       "export 'HKLM\\Software\\Hostile' '" + instance_->Path("out.reg") + "' /y"}) {
      SCOPED_TRACE(command);
      ToolRun r = Zylreg(command);
      // Exactly 1 is expected, the tool's own failure code, so a crash does not count as a
      // refusal.
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_NE(r.output.find("The registry is corrupted."), std::string::npos) << r.output.substr(0, 400);
    }
    // Repaired for the next case.
    ASSERT_EQ(RunStoreSql(root(), "UPDATE keys SET parent = NULL WHERE id = 1;"), SQLITE_OK);
    // Only the link of row 1 was repaired. The extra rows of the other two cases are still there,
    // so this delete has to cope with them.
    ASSERT_EQ(Zylreg("delete 'HKLM\\Software\\Hostile' /f").code, 0);
  }
}

}  // namespace
}  // namespace zyl::test
