#include "central/access/brandock/tests/rpc_lib_road_support.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fstream>
#include <iterator>

#include "central/server/harbek_program.h"
#include "central/server/tests/harbek_test_support.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"
#include "tests/support/wait.h"

namespace rpc_lib_road {

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;
constexpr const WCHAR* kPalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";
constexpr const WCHAR* kPalProtocols = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\";
constexpr const WCHAR* kCalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\CAL";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string RoadPrograms::Start(const std::string& harbek_program,
                                const std::string& corvale_program) {
  harbek_test::SetNumber(kHarbekServicesKey, u"Harbek", 1);
  const std::u16string shm = std::u16string(kPalProtocols) + u"3";
  harbek_test::SetText(shm, u"ServerDLL64", u"Gorlin_x64.dll");
  harbek_test::SetText(shm, u"ClientDLL64", u"Gorlin_x64.dll");
  harbek_test::SetText(shm, u"Name", u"SHM");
  harbek_test::SetText(shm, u"UsedEndpoint", u"shm");
  harbek_test::SetNumber(shm, u"ReconnectAllowed", 1);
  harbek_test::SetNumber(shm, u"ConnectionRundownAllowed", 1);
  const std::u16string tcp = std::u16string(kPalProtocols) + u"1";
  harbek_test::SetText(tcp, u"ClientDLL64", u"Grendam_x64.dll");
  harbek_test::SetText(tcp, u"Name", u"TCP");
  harbek_test::SetNumber(kPalKey, u"DefaultClientProtocol", 1);
  harbek_test::SetNumber(kCalKey, u"DisableCalShortcut", 1);
  for (const std::string& program : {harbek_program, corvale_program}) {
    zyl::test::ChildProcess reg = zyl::test::ChildProcess::StartProgram(program, {"-RegServer"});
    if (reg.Wait(kWait).value_or(-1) != 0) return "registration of " + program;
  }
  harbek = zyl::test::ChildProcess::StartProgram(harbek_program, {"-Service"});
  if (!zyl::test::WaitUntil(
          [] {
            return ReadAll(zyl::platform::EventLogFilePath()).find("Service started") !=
                   std::string::npos;
          },
          kWait))
    return "Harbek did not start";
  corvale = zyl::test::ChildProcess::StartProgram(corvale_program, {"-Service"});
  if (!zyl::test::WaitUntil(
          [] {
            HANDLE mutex =
                OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
            if (mutex) CloseHandle(mutex);
            return mutex != nullptr;
          },
          kWait))
    return "Corvale did not start";
  return "";
}

bool SetLocalHandshakeWait(DWORD ms) {
  const WCHAR* const value = u"SharedMemoryConnectTimeout";
  if (ms == 0) {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kPalKey, value);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  }
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPalKey, value, REG_DWORD, &ms, sizeof ms) ==
         ERROR_SUCCESS;
}

bool RoadPrograms::Stop() {
  bool ended = true;
  for (zyl::test::ChildProcess* program : {&corvale, &harbek}) {
    if (!program->valid()) continue;
    const pid_t pid = program->pid();
    program->Kill(SIGTERM);
    if (program->Wait(kProgramStopWait).has_value()) continue;
    // Said where the test shows it: which one is stuck.
    fprintf(stderr, "%s (pid %d) did not end within %d s of SIGTERM; its threads:\n",
            program == &corvale ? "Corvale" : "Harbek", static_cast<int>(pid),
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(kProgramStopWait).count()));
    fflush(stderr);
    // Where it waits, for the test's output (bounded: 65 s with the kill's
    // grace, counted in kStopWait; nothing when no debugger is installed).
    const std::string stacks = "timeout -k 5 60 gdb -nx -batch -p " + std::to_string(pid) +
                               " -ex 'thread apply all bt' 1>&2 2>/dev/null </dev/null";
    if (std::system(stacks.c_str()) != 0) fprintf(stderr, "(no stacks)\n");
    ended = false;
  }
  return ended;
}

}  // namespace rpc_lib_road
