/*
 * Brings up computers as network namespaces on an installed tree, runs the test applications in
 * them and takes everything down again. Start makes the network and then, host by host, runs the
 * README's setup lines, the trace viewer if wanted and the central communication if asked for.
 * Programs are started through net_, so Start has to come before any of them. The setup and start
 * steps return an empty string or a text saying what failed, and their callers stop at the first
 * such text. The destructor ends the processes, drops the network and compares the install with
 * the state that Start recorded.
 */
#include "tests/road/road_hosts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "tests/support/wait.h"

namespace road_test {

namespace {

using zyl::test::ChildProcess;

constexpr const char* kPassPhrase = "road-test-pass-phrase";
constexpr const char* kDomain = "road.test";
// The folders of the install that its programs write into: the crash
// reports of the redundancy control and of the monitor, beside the
// programs. Each RoadHosts gives its computers a fresh one of their own.
constexpr const char* kInstallWrites[] = {"bin/Diagnosis"};

}  // namespace

// The other vectors take their size from names_, the member, because the argument has been moved
// from by then; this relies on names_ being declared first.
RoadHosts::RoadHosts(std::vector<std::string> names)
    : names_(std::move(names)),
      phrases_(names_.size(), kPassPhrase),
      hosts_(names_.size()),
      viewers_(names_.size()) {}

RoadHosts::~RoadHosts() {
  // The applications first, then the central communication of each host.
  for (ChildProcess* app : {&client, &server}) {
    if (!app->valid()) continue;
    // End of input is the polite request to stop: the client application then disconnects and
    // returns. Only one that outlasts the wait is killed.
    app->CloseInput();
    if (!app->Wait(kRoadWait)) app->Kill();
  }
  for (RoadHost& h : hosts_) {
    // Corvale goes before Harbek, the reverse of the order in which Start brings them up.
    for (ChildProcess* p : {&h.corvale, &h.harbek}) {
      // Signal 0 sends nothing and only asks whether the process exists, so one that a test has
      // already ended is passed over.
      if (!p->valid() || ::kill(p->pid(), 0) != 0) continue;
      p->Kill(SIGTERM);
      if (!p->Wait(kRoadWait)) p->Kill();
    }
  }
  // The viewers go after the programs they trace, so the traces include the shutdown.
  for (ChildProcess& viewer : viewers_) {
    if (!viewer.valid()) continue;
    viewer.CloseInput();
    if (!viewer.Wait(kRoadWait)) viewer.Kill();
  }
  net_.reset();
  // Without a recorded state, as when Start failed early or was not called, there is nothing to
  // compare.
  if (started_) {
    const std::string changes = InstallChanges(install_, InstallNow());
    // ADD_FAILURE marks the test as failed and carries on; the fatal kind returns from its
    // function, which a destructor does not allow.
    if (!changes.empty()) ADD_FAILURE() << "the installed tree changed while the computers ran:\n" << changes;
  }
}

// Uses error codes instead of exceptions, as the destructor calls it too; an error ends the walk
// with what was gathered so far.
RoadHosts::InstallState RoadHosts::InstallNow() {
  InstallState state;
  std::error_code error;
  const std::filesystem::path prefix(ROAD_PREFIX);
  for (std::filesystem::recursive_directory_iterator it(prefix, error), end; !error && it != end;
       it.increment(error)) {
    struct stat st {};
    // lstat describes a link itself and not its target. An entry that went away since it was
    // listed is left out.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // An entry reads like "33261 5120 1700000000.25". It is only compared for equality, so the
    // nanoseconds need no leading zeros.
    state[it->path().lexically_relative(prefix).string()] =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
        "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return state;
}

// Two passes: the first finds what is gone or changed, the second what only `after` has. A renamed
// file therefore shows as one "gone" and one "new" line.
std::string RoadHosts::InstallChanges(const InstallState& before, const InstallState& after) {
  std::string changes;
  for (const auto& [path, what] : before) {
    const auto now = after.find(path);
    if (now == after.end())
      changes += "gone: " + path + "\n";
    else if (now->second != what)
      changes += "changed: " + path + "\n";
  }
  for (const auto& [path, what] : after)
    if (before.count(path) == 0) changes += "new: " + path + "\n";
  return changes;
}

std::string RoadHosts::TraceFolder() {
  const char* traces = getenv("ZYL_ROAD_TRACE");
  if (traces == nullptr || *traces == 0) return "";
  std::string folder = traces;
  // Null when no test is running, for instance in a suite's setup; the traces then go straight
  // into the given directory.
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parametrised tests have '/' in their names, which would make nested folders:
    // "Modes/Road.Sync/0" becomes "Modes-Road.Sync-0".
    for (char& c : name)
      if (c == '/') c = '-';
    folder += "/" + name;
  }
  std::error_code error;
  // The error is not reported here. Without the folder the viewer's output file cannot be opened,
  // and StartTraces then fails for want of its "READY".
  std::filesystem::create_directories(folder, error);
  return folder;
}

std::string RoadHosts::Installed(const std::string& relative) {
  return std::string(ROAD_PREFIX) + "/" + relative;
}

ChildProcess RoadHosts::Run(int host, const std::string& program,
                            const std::vector<std::string>& args) const {
  // An absolute path such as "/bin/sh" is taken as it stands; "bin/zylreg" is looked up below the
  // install prefix.
  return net_->StartProgram(host, program[0] == '/' ? program : Installed(program), args);
}

std::string RoadHosts::RunToEnd(int host, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::string* input) const {
  const ChildProcess::Run run = Run(host, program, args).Finish(input, kRoadWait);
  if (run.code == 0) return "";
  // The text repeats the whole command with its exit code and output, so a failed test shows which
  // step broke.
  std::string text = program;
  for (const auto& a : args) text += " " + a;
  return text + " ended with " + std::to_string(run.code) + ": " + run.output;
}

std::string RoadHosts::Start(SecurityMode mode, bool central) {
  // The installed programs find their libraries beside them, never through
  // a library directory that a test of the build tree set.
  unsetenv("ZYL_LIB_DIR");
  if (::access(Installed("lib/libPlonder.so").c_str(), R_OK) != 0)
    return "the install holds no ping library (lib/libPlonder.so)";
  // Made before the state is recorded, or the folder itself would be reported as new. One that
  // already exists is normal, since the install is shared between tests.
  for (const char* folder : kInstallWrites)
    if (::mkdir(Installed(folder).c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot make the install's folder " + Installed(folder);
  // Only the first Start records the state, so after a second one the destructor still compares
  // with the install as first found.
  if (!started_) {
    install_ = InstallNow();
    started_ = true;
  }
  net_ = std::make_unique<zyl::test::TestNetwork>(size());
  if (!net_->ok()) return net_->error();
  for (const char* folder : kInstallWrites)
    if (!net_->PrivateFolder(Installed(folder))) return net_->error();
  // The hosts go in ascending order because with certificates host 0 makes the authority that the
  // later ones sign with.
  for (int h = 0; h < size(); ++h) {
    std::string failed = SetUpHost(h, mode);
    if (const std::string traces = TraceFolder(); !traces.empty() && failed.empty())
      failed = StartTraces(h, traces);
    if (failed.empty() && central) failed = StartHarbek(h);
    if (failed.empty() && central) failed = StartCorvale(h);
    if (!failed.empty()) return "host " + ComputerName(h) + ": " + failed;
  }
  return "";
}

// Collects the lines after the marker that begin with four spaces, without those spaces. The first
// other line ends the step, and a blank one counts as such. An unknown step or unreadable README
// gives an empty list.
std::vector<std::string> RoadHosts::ReadmeStep(const std::string& name) {
  std::ifstream in(ROAD_README);
  std::vector<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "<!-- two-computers: " + name + " -->") {
      inside = true;
    } else if (inside && line.compare(0, 4, "    ") == 0) {
      lines.push_back(line.substr(4));
    } else if (inside) {
      break;
    }
  }
  return lines;
}

std::string RoadHosts::RunReadmeLine(int host, const std::string& line,
                                     const std::vector<std::string>& extra,
                                     const std::string* input, ChildProcess* background) const {
  // The README line is not pasted into the script but passed as $0, and the "NAME=value" words
  // follow as arguments. The script exports each of them and then evaluates the line, so quotes in
  // the line keep their meaning.
  std::vector<std::string> args{"-c",
                                "for v in \"$@\"; do export \"$v\"; done; eval \"$0\"",
                                line,
                                "PREFIX=" + std::string(ROAD_PREFIX),
                                "NAME=" + ComputerName(host),
                                std::string("DOMAIN=") + kDomain};
  // Added last, so an extra variable with the name of a standard one replaces it.
  args.insert(args.end(), extra.begin(), extra.end());
  const bool keeps_running = line.size() > 2 && line.compare(line.size() - 2, 2, " &") == 0;
  if (keeps_running) {
    if (background == nullptr) return "no place for the program of: " + line;
    // The " &" is cut off and exec put in front, so the program takes the place of the shell. The
    // process given back is then the program itself, and a SIGTERM reaches it instead of a shell
    // around it.
    args[2] = "exec " + line.substr(0, line.size() - 2);
    *background = net_->StartProgram(host, "/bin/sh", args);
    // This only says that the process was started; whether it serves is found out by the step's
    // wait line.
    return background->valid() ? "" : "did not start: " + line;
  }
  const ChildProcess::Run run = net_->StartProgram(host, "/bin/sh", args).Finish(input, kRoadWait);
  if (run.code == 0) return "";
  return line + " ended with " + std::to_string(run.code) + ": " + run.output;
}

std::string RoadHosts::SetUpHost(int host, SecurityMode mode) {
  const std::vector<std::string> setup = ReadmeStep("setup");
  // An empty step would run no line and pass for success, so it is reported as a failure.
  if (setup.empty()) return "the README has no setup step";
  for (const std::string& line : setup) {
    std::string failed = RunReadmeLine(host, line);
    if (!failed.empty()) return failed;
  }
  if (mode == SecurityMode::kPreSharedKey) {
    const std::string& phrase = phrases_[host];
    for (const std::string& line : ReadmeStep("pass-phrase")) {
      // The pass phrase goes in through standard input, which keeps it out of the command line
      // that a failure text repeats.
      std::string failed = RunReadmeLine(host, line, {}, &phrase);
      if (!failed.empty()) return failed;
    }
  } else {
    // The plant's authority is made once, on the first computer (the
    // administrator's); each computer's certificate is signed with it.
    const std::vector<std::string> where{"CA=" + net_->Root(0) + "/plant-ca",
                                         "ADDRESS=" + zyl::test::TestNetwork::Address(host)};
    std::vector<std::string> lines = ReadmeStep("certificates");
    if (lines.empty()) return "the README has no certificates step";
    if (host == 0) {
      const std::vector<std::string> authority = ReadmeStep("certificate-authority");
      // Put in front because the certificate lines sign with the authority that these lines make.
      // Later hosts run the certificate lines alone.
      lines.insert(lines.begin(), authority.begin(), authority.end());
    }
    for (const std::string& line : lines) {
      std::string failed = RunReadmeLine(host, line, where);
      if (!failed.empty()) return failed;
    }
  }
  return "";
}

std::string RoadHosts::StartTraces(int host, const std::string& directory) {
  const std::string levels = net_->Root(host) + "/trace-levels.reg";
  {
    // The inner block closes the file, so its whole text is written before zylreg imports it.
    std::ofstream reg(levels);
    reg << "REGEDIT4\n";
    for (const char* module : {"Tibbert", "Duverin", "Corvale", "Harbek", "GRENDAM", "Plonder", "Ostrig",
                               "ZylMonitorX"}) {
      reg << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\"
          << module << "]\n\"DefaultType\"=dword:00000007\n\"DefaultLevel\"=dword:ffffffff\n";
    }
  }
  std::string failed = RunToEnd(host, "bin/zylreg", {"import", levels});
  if (!failed.empty()) return failed;
  const std::string file = directory + "/" + ComputerName(host) + ".trace";
  // exec makes the viewer the process that is kept, so closing its input in the destructor reaches
  // the viewer directly. Its errors go into the trace file as well.
  viewers_[host] = net_->StartProgram(host, "/bin/sh",
                                      {"-c", "exec \"$0\" > \"$1\" 2>&1", Installed("bin/Osprel"), file});
  // The viewer creates the trace memory that the programs attach to.
  if (!zyl::test::WaitUntil([&] {
        // Opened afresh on each try; until the shell has made the file the text is empty and the
        // wait goes on.
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("READY") != std::string::npos;
      }, kRoadWait))
    return "the diagnosis viewer did not start";
  return "";
}

std::string RoadHosts::StartService(int host, const std::string& program, ChildProcess* process) {
  // The README's start lines of this program: it runs in the foreground,
  // and the service tool waits until it reports that it serves.
  int lines = 0;
  for (const std::string& line : ReadmeStep("start")) {
    // The step holds the lines of both programs. For Harbek this keeps the line with /bin/Harbek
    // and its closing quote, and the one with " wait Harbek "; the quote and the space keep a
    // longer name from matching.
    if (line.find("/bin/" + program + "\"") == std::string::npos &&
        line.find(" wait " + program + " ") == std::string::npos)
      continue;
    ++lines;
    // Both lines get `process`, but only the one ending in " &" fills it; the other runs to its
    // end.
    std::string failed = RunReadmeLine(host, line, {}, nullptr, process);
    if (!failed.empty()) return program + " did not start serving: " + failed;
  }
  // One line starts the program and one waits for it. Any other number means that the README's
  // wording no longer fits the search above, which would otherwise go unnoticed.
  return lines == 2
             ? ""
             : "the README's start step has " + std::to_string(lines) + " lines of " + program;
}

std::string RoadHosts::StartHarbek(int host) { return StartService(host, "Harbek", &hosts_[host].harbek); }
std::string RoadHosts::StartCorvale(int host) {
  return StartService(host, "Corvale", &hosts_[host].corvale);
}

std::string RoadHosts::SetUpDiscovery(int host, const std::vector<std::vector<std::string>>& settings) const {
  std::vector<std::vector<std::string>> steps{
      {"bin/zylreg", "import", Installed("share/zyl/zyl-discovery.reg")},
      {"bin/Vigrem", "-install"},
      {"bin/Ostrig", "-Service"},
      {"bin/zylregsvr", "-i", "Plonder_x64.dll", "Quarrin_x64.dll"},
  };
  // The caller's settings come last, so they can change what the shipped settings have just
  // imported.
  steps.insert(steps.end(), settings.begin(), settings.end());
  for (const auto& step : steps) {
    std::string failed = RunToEnd(host, step[0], std::vector<std::string>(step.begin() + 1, step.end()));
    if (!failed.empty()) return failed;
  }
  return "";
}

// Takes two processes of the same tool: one stays in the foreground as the service, the other ends
// once the service reports that it serves.
std::string RoadHosts::RunService(int host, const std::string& name, ChildProcess* process) const {
  *process = Run(host, "bin/zylsvc", {"run", name});
  if (!process->valid()) return "zylsvc run " + name + " did not start";
  return RunToEnd(host, "bin/zylsvc", {"wait", name, "--timeout", "30"});
}

bool RoadHosts::StopService(ChildProcess& process) {
  // A service that never started or has already ended counts as stopped.
  if (!process.valid() || ::kill(process.pid(), 0) != 0) return true;
  process.Kill(SIGTERM);
  if (process.Wait(kRoadWait).has_value()) return true;
  process.Kill();
  // Waits once more so that the killed process is gone before the caller goes on.
  process.Wait(kRoadWait);
  return false;
}

std::string RoadHosts::StartProbe(int host, const std::string& probe, ChildProcess* process) const {
  *process = Run(host, probe, {Installed("lib")});
  // A probe that says nothing in time, or ends, gets a text of its own here, so the failure
  // differs from one with a wrong answer.
  const std::string line = process->ReadLine(kRoadWait).value_or("<silent>");
  return line == "ready 00000000" ? "" : "discovery_probe: " + line;
}

void RoadHosts::Kill(ChildProcess& process) {
  // SIGKILL cannot be caught, so the program ends without any cleanup, as in a crash.
  process.Kill(SIGKILL);
  process.Wait(kRoadWait);
}

std::string RoadHosts::StartServerApp() {
  // Always on host 1, so the object needs at least two computers.
  server = Run(1, ROAD_SERVER, {Installed("lib"), kService});
  const std::string line = server.ReadLine(kRoadWait).value_or("<silent>");
  return line == "listening 00000000" ? "" : "server application: " + line;
}

std::string RoadHosts::StartHeldServerApp(ChildProcess* app) {
  *app = Run(1, ROAD_SERVER, {Installed("lib"), kService, "held"});
  // A held application says "ready" where a normal one says "listening"; until ListenServerApp it
  // belongs to the caller, not to `server`.
  const std::string line = app->ReadLine(kRoadWait).value_or("<silent>");
  return line == "ready 00000000" ? "" : "held server application: " + line;
}

std::string RoadHosts::ListenServerApp(ChildProcess* app) {
  // Taken over before the command is sent, so the destructor ends it even when listening fails.
  // The caller's object is empty afterwards.
  server = std::move(*app);
  if (!server.WriteLine("listen")) return "held server application: gone";
  const std::string line = server.ReadLine(kRoadWait).value_or("<silent>");
  return line == "listening 00000000" ? "" : "server application: " + line;
}

std::string RoadHosts::StartClientApp() {
  client = Run(0, ROAD_CLIENT, {Installed("lib")});
  const std::string line = client.ReadLine(kRoadWait).value_or("<silent>");
  return line == "initialized 00000000" ? "" : "client application: " + line;
}

// Reads exactly one line for each command, which relies on the application answering every command
// with one line. A closed application and a time-out both give "".
std::string RoadHosts::Ask(ChildProcess& app, const std::string& command,
                           std::chrono::milliseconds timeout) {
  if (!app.WriteLine(command)) return "";
  return app.ReadLine(timeout).value_or("");
}

}  // namespace road_test
