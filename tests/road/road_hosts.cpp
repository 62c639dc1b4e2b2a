#include "tests/road/road_hosts.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "platform/security/tests/test_pki.h"
#include "tests/support/wait.h"

namespace road_test {

namespace {

using zyl::test::ChildProcess;

constexpr const char* kPassPhrase = "road-test-pass-phrase";
constexpr const char* kDomain = "road.test";
// Certificates of a computer: the plant's authority (one for every
// computer) as trusted root and in the computer's own store (the issuer of
// its certificate must be there), and the computer's certificate for its
// fully qualified name and its address (clients name it by its address).
void WriteCertificates(const zyl::test::TestPki& pki, const std::string& root,
                       const std::string& fqdn, const std::string& address) {
  const char* previous = getenv("ZYL_ROOT");
  const std::string saved = previous ? previous : "";
  setenv("ZYL_ROOT", root.c_str(), 1);
  pki.WriteCa("ROOT", "road_ca");
  pki.WriteCa("MY", "road_ca");
  zyl::test::LeafOptions leaf;
  leaf.common_name = fqdn;
  leaf.dns_names = {fqdn};
  leaf.ip_addresses = {address};
  leaf.usages = {"serverAuth", "clientAuth"};
  pki.Issue("MY", "computer", leaf);
  if (previous) {
    setenv("ZYL_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("ZYL_ROOT");
  }
}

}  // namespace

RoadHosts::~RoadHosts() {
  // The applications first, then the central communication of each host.
  for (ChildProcess* app : {&client, &server}) {
    if (!app->valid()) continue;
    app->CloseInput();
    if (!app->Wait(kRoadWait)) app->Kill();
  }
  for (RoadHost& h : hosts_) {
    for (ChildProcess* p : {&h.corvale, &h.harbek}) {
      if (!p->valid() || ::kill(p->pid(), 0) != 0) continue;
      p->Kill(SIGTERM);
      if (!p->Wait(kRoadWait)) p->Kill();
    }
  }
  for (ChildProcess& viewer : viewers_) {
    if (!viewer.valid()) continue;
    viewer.CloseInput();
    if (!viewer.Wait(kRoadWait)) viewer.Kill();
  }
  net_.reset();
}

std::string RoadHosts::Installed(const std::string& relative) {
  return std::string(ROAD_PREFIX) + "/" + relative;
}

ChildProcess RoadHosts::Run(int host, const std::string& program,
                            const std::vector<std::string>& args) const {
  return net_->StartProgram(host, program[0] == '/' ? program : Installed(program), args);
}

std::string RoadHosts::RunToEnd(int host, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::string* input) const {
  const ChildProcess::Run run = Run(host, program, args).Finish(input, kRoadWait);
  if (run.code == 0) return "";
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
  net_ = std::make_unique<zyl::test::TestNetwork>(2);
  if (!net_->ok()) return net_->error();
  for (int h : {0, 1}) {
    std::string failed = SetUpHost(h, mode);
    if (const char* traces = getenv("ZYL_ROAD_TRACE"); traces && failed.empty())
      failed = StartTraces(h, traces);
    if (failed.empty() && central) failed = StartHarbek(h);
    if (failed.empty() && central) failed = StartCorvale(h);
    if (!failed.empty()) return "host " + ComputerName(h) + ": " + failed;
  }
  return "";
}

std::string RoadHosts::SetUpHost(int host, SecurityMode mode) {
  const std::string root = net_->Root(host);
  const std::string name = ComputerName(host);
  // The computer's own settings, as its administrator writes them.
  const std::string own = root + "/computer.reg";
  {
    std::ofstream reg(own);
    reg << "REGEDIT4\n\n"
        << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName]\n"
        << "\"ComputerName\"=\"" << name << "\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n"
        << "\"Hostname\"=\"" << name << "\"\n"
        << "\"Domain\"=\"" << kDomain << "\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\Services\\QVE]\n"
        << "\"road-test\"=\"1\"\n";
  }
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"bin/zylreg", "init"},
           {"bin/zylreg", "import", Installed("share/zyl/zyl-transport.reg")},
           {"bin/zylreg", "import", Installed("share/zyl/zyl-security.reg")},
           {"bin/zylreg", "import", own}}) {
    std::string failed = RunToEnd(host, step[0], {step.begin() + 1, step.end()});
    if (!failed.empty()) return failed;
  }
  if (mode == SecurityMode::kPreSharedKey) {
    const std::string phrase = kPassPhrase;
    std::string failed = RunToEnd(host, "bin/zylpsk", {"set"}, &phrase);
    if (!failed.empty()) return failed;
  } else {
    static const zyl::test::TestPki pki("Road Plant Root CA");
    WriteCertificates(pki, root, name + "." + kDomain, zyl::test::TestNetwork::Address(host));
  }
  for (const char* program : {"bin/Harbek", "bin/Corvale"}) {
    std::string failed = RunToEnd(host, program, {"-RegServer"});
    if (!failed.empty()) return failed;
  }
  return "";
}

std::string RoadHosts::StartTraces(int host, const std::string& directory) {
  const std::string levels = net_->Root(host) + "/trace-levels.reg";
  {
    std::ofstream reg(levels);
    reg << "REGEDIT4\n";
    for (const char* module : {"Tibbert", "Duverin", "Corvale", "Harbek", "GRENDAM", "Plonder"}) {
      reg << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\"
          << module << "]\n\"DefaultType\"=dword:00000007\n\"DefaultLevel\"=dword:ffffffff\n";
    }
  }
  std::string failed = RunToEnd(host, "bin/zylreg", {"import", levels});
  if (!failed.empty()) return failed;
  const std::string file = directory + "/" + ComputerName(host) + ".trace";
  viewers_[host] = net_->StartProgram(host, "/bin/sh",
                                      {"-c", "exec \"$0\" > \"$1\" 2>&1", Installed("bin/Osprel"), file});
  // The viewer creates the trace memory that the programs attach to.
  if (!zyl::test::WaitUntil([&] {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("READY") != std::string::npos;
      }, kRoadWait))
    return "the diagnosis viewer did not start";
  return "";
}

std::string RoadHosts::StartService(int host, const std::string& program, ChildProcess* process) {
  *process = Run(host, "bin/" + program, {"-Service"});
  // A program reports running once it serves; the service tool waits for it.
  std::string failed = RunToEnd(host, "bin/zylsvc", {"wait", program, "--timeout", "30"});
  if (!failed.empty()) return program + " did not start serving: " + failed;
  return "";
}

std::string RoadHosts::StartHarbek(int host) { return StartService(host, "Harbek", &hosts_[host].harbek); }
std::string RoadHosts::StartCorvale(int host) {
  return StartService(host, "Corvale", &hosts_[host].corvale);
}

void RoadHosts::Kill(ChildProcess& process) {
  process.Kill(SIGKILL);
  process.Wait(kRoadWait);
}

std::string RoadHosts::StartServerApp() {
  server = Run(1, ROAD_SERVER, {Installed("lib"), kService});
  const std::string line = server.ReadLine(kRoadWait).value_or("<silent>");
  return line == "listening 00000000" ? "" : "server application: " + line;
}

std::string RoadHosts::StartClientApp() {
  client = Run(0, ROAD_CLIENT, {Installed("lib")});
  const std::string line = client.ReadLine(kRoadWait).value_or("<silent>");
  return line == "initialized 00000000" ? "" : "client application: " + line;
}

std::string RoadHosts::Ask(ChildProcess& app, const std::string& command,
                           std::chrono::milliseconds timeout) {
  if (!app.WriteLine(command)) return "";
  return app.ReadLine(timeout).value_or("");
}

}  // namespace road_test
