// zylidl on malformed input: each error names the file and line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace {

// status is the exit code of the compile command, or -1 when the pipe could not be opened or the
// shell did not exit normally. output holds standard output and standard error merged in the order
// they arrived.
struct Result {
  int status;
  std::string output;
};

// Each test gets a scratch directory, writes IDL text into it with Write, and runs the compiler as
// a child process through Compile. The tests then judge only the exit status, the captured text
// and the files left in dir_.
class IdlCompiler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time out of each other's files.
    // Tests within one process reuse the same name, which works because TearDown removes the
    // directory before the next SetUp.
    dir_ = ::testing::TempDir() + "zylidl_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "'").c_str()), 0);
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file. A compile started after Write returns therefore sees the whole text.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  // Compiles `name` into <out>.h (and <out>.tlb).
  Result Compile(const std::string& name, bool tlb = true, const std::string& out = "out") {
    // popen captures standard output only, so 2>&1 is what brings messages written to standard
    // error into the result. The single quotes let the paths contain spaces.
    std::string cmd = std::string(ZYLIDL_PYTHON) + " " + ZYLIDL_SCRIPT + " '" + dir_ + "/" + name + "' --header '" +
                      dir_ + "/" + out + ".h'" + (tlb ? " --tlb '" + dir_ + "/" + out + ".tlb'" : "") + " 2>&1";
    Result r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    // A line longer than 511 characters arrives in several pieces. Appending them without a
    // separator restores it unchanged.
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) r.output += buf;
    // pclose returns a wait status, not the exit code: exit code 1 usually appears as 256 until
    // WEXITSTATUS extracts it. The loop above reads to the end first, so the child is not cut off
    // while it still has output to write.
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  std::string dir_;
};

// The library refers to IA, so this tail can only follow text that already declares an interface
// of that name.
const char kLibraryTail[] =
    "[uuid(11111111-2222-3333-4444-555555555555), version(1.0)]\n"
    "library L { importlib(\"stdole2.tlb\"); interface IA; };\n";

TEST_F(IdlCompiler, ErrorsNameFileAndLine) {
  struct Case {
    const char* what;
    std::string text;
    int line;
    // A fragment that must occur somewhere in the output. For 'Wide', each enumerator would fit in
    // 32 bits alone, but -1 needs a signed type, whose maximum is 0x7FFFFFFF, and 0x80000000
    // exceeds that by one.
    const char* message;
  } cases[] = {
      {"missing semicolon",
       "[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : IUnknown\n{\n"
       "  HRESULT F([in] long a)\n};\n",
       5, "expected ';'"},
      {"unknown type",
       "[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : IUnknown\n{\n"
       "  HRESULT F([in] Frobnicator a);\n};\n",
       4, "unknown type 'Frobnicator'"},
      {"unknown base",
       "\n[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : INowhere\n{\n};\n", 3,
       "unknown base interface 'INowhere'"},
      {"missing uuid", "[object]\ninterface IA : IUnknown\n{\n};\n", 2, "needs a uuid"},
      {"misspelt attribute",
       "[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : IUnknown\n{\n"
       "  HRESULT F([in, optinal] long a);\n};\n",
       4, "unknown attribute 'optinal'"},
      {"malformed uuid", "[object, uuid(1234)]\ninterface IA : IUnknown {};\n", 1, "malformed uuid"},
      {"retval not last",
       "[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : IUnknown\n{\n"
       "  HRESULT F([out, retval] long* a, [in] long b);\n};\n",
       4, "[retval] must be the last"},
      {"out by value",
       "[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : IUnknown\n{\n\n"
       "  HRESULT F([out] long a);\n};\n",
       5, "must be a pointer"},
      {"size_is names nothing",
       "[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : IUnknown\n{\n"
       "  HRESULT F([in] long n, [in, size_is(count)] long* a);\n};\n",
       4, "size_is(count)"},
      {"duplicate interface",
       "[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : IUnknown {};\n"
       "[object, uuid(11111111-2222-3333-4444-555555555502)]\ninterface IA : IUnknown {};\n",
       4, "already defined"},
      {"unterminated comment", "/* no end\ninterface", 1, "unexpected character"},
      {"unclosed library", "[uuid(11111111-2222-3333-4444-555555555555)]\nlibrary L {\n", 3, "not closed"},
      {"missing import", "\nimport \"nowhere.idl\";\n", 2, "cannot find imported file 'nowhere.idl'"},
      {"bad version",
       "[uuid(11111111-2222-3333-4444-555555555555), version(x.y)]\nlibrary L { };\n", 1,
       "malformed version"},
      {"foreign importlib", "[uuid(11111111-2222-3333-4444-555555555555)]\nlibrary L {\n importlib(\"x.tlb\");\n};\n",
       3, "importlib of 'x.tlb'"},
      {"undefined defaultvalue",
       "[object, uuid(11111111-2222-3333-4444-555555555501)]\ninterface IA : IUnknown\n{\n"
       "  HRESULT F([in, defaultvalue(Missing)] long a);\n};\n" +
           std::string(kLibraryTail),
       4, "cannot evaluate defaultvalue(Missing)"},
      {"enumerators wider than 32 bits",
       "\ntypedef enum Wide {\n  WideSmall = -1,\n  WideBig = 0x80000000\n} Wide;\n", 2,
       "the enumerators of 'Wide' do not fit in 32 bits"},
  };
  // Each case is a compiler run of its own (a second or so of interpreter
  // start and work): they run side by side, each on its own files.
  const size_t n = std::size(cases);
  std::vector<std::future<Result>> runs;
  for (size_t i = 0; i < n; ++i) {
    // The index gives each run its own input, header and type library, such as bad0.idl, bad0.h
    // and bad0.tlb. With the default output name all runs would write the same out.h.
    const std::string name = "bad" + std::to_string(i);
    Write(name + ".idl", cases[i].text);
    // The name is captured by value because the loop variable is gone before the thread finishes.
    // std::launch::async forces a separate thread; a deferred task would run only inside get(),
    // one after another. The futures also wait for their tasks when destroyed, so no task outlives
    // the fixture it uses through this.
    runs.push_back(std::async(std::launch::async, [this, name] { return Compile(name + ".idl", true, name); }));
  }
  // Results are collected in case order on the test's own thread, whatever order the runs finish
  // in, so the trace names the case that each failed expectation belongs to.
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Result r = runs[i].get();
    // An uncaught Python exception also ends with status 1, so the status alone does not prove a
    // reported error. The two searches below do that.
    EXPECT_EQ(r.status, 1);
    std::string where = dir_ + "/bad" + std::to_string(i) + ".idl:" + std::to_string(c.line) + ": error: ";
    EXPECT_NE(r.output.find(where), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

TEST_F(IdlCompiler, ErrorInImportedFileNamesThatFile) {
  Write("inner.idl", "// inner\n\n[object]\ninterface IB : IUnknown {};\n");
  Write("outer.idl", "import \"inner.idl\";\n");
  Result r = Compile("outer.idl", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find(dir_ + "/inner.idl:4: error: interface IB needs a uuid"), std::string::npos) << r.output;
}

TEST_F(IdlCompiler, WellFormedFileCompiles) {
  Write("good.idl",
        "import \"oaidl.idl\";\n"
        "[object, uuid(11111111-2222-3333-4444-555555555501), dual]\ninterface IA : IDispatch\n{\n"
        "  [id(DISPID_VALUE), propget] HRESULT Item([in] long i, [out, retval] VARIANT* v);\n"
        "  [id(-4), propget, restricted] HRESULT _NewEnum([out, retval] IUnknown** e);\n};\n" +
            std::string(kLibraryTail));
  // The default arguments apply here, so the run produces out.h and out.tlb, which are both
  // examined below.
  Result r = Compile("good.idl");
  EXPECT_EQ(r.status, 0) << r.output;
  std::ifstream header(dir_ + "/out.h");
  std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  // One line covers several mappings at once: propget puts get_ before the name, long becomes
  // LONG, and the retval parameter stays an ordinary last argument.
  EXPECT_NE(text.find("STDMETHOD(get_Item)(LONG i, VARIANT* v) PURE;"), std::string::npos) << text;
  EXPECT_NE(text.find("inline constexpr GUID LIBID_L"), std::string::npos);
  std::ifstream tlb(dir_ + "/out.tlb", std::ios::binary);
  // This shows only that the file exists and can be opened; its contents are not read.
  EXPECT_TRUE(tlb.good());
}

}  // namespace
