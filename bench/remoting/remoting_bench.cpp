// The round trip of a call between two processes (an empty call, and a call
// carrying a 64 KiB SAFEARRAY) next to the same bytes sent over a bare Unix
// socket to a process that only answers.
//
// The server is the test local server of platform/remoting, started on
// demand in a temporary machine instance made for the run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/oleaut/safe_array.h"
#include "platform/remoting/remoting.h"
#include "remote_probe.h"
#include "tests/support/instance_fixture.h"

namespace {

// Frame sizes of the calls measured (header 24, object id 8, IID 16,
// slot 4; answer: header 24, HRESULT 4, the mark of what follows 1,
// [retval] 4 for Bytes). Each side sends a frame in one call and checks
// what it gets back; times are real (wall-clock) times.
constexpr size_t kEmptyRequest = 24 + 8 + 16 + 4;
constexpr size_t kEmptyAnswer = 24 + 4 + 1;
constexpr size_t kArrayBytes = 64 * 1024;
constexpr size_t kArrayRequest = kEmptyRequest + 1 + 2 + 2 + 8 + kArrayBytes;
constexpr size_t kArrayAnswer = kEmptyAnswer + 4;

// The server's object, asked for by the first benchmark that calls it.
IRemoteProbe* g_probe = nullptr;
bool g_probe_asked = false;

bool RunProgram(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

IRemoteProbe* Probe() {
  if (g_probe_asked) return g_probe;
  g_probe_asked = true;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  if (!RunProgram({REMOTE_PROBE_SERVER, "-RegServer"})) return nullptr;
  CoCreateInstance(CLSID_RemoteProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteProbe,
                   reinterpret_cast<void**>(&g_probe));
  return g_probe;
}

void BM_EmptyCall(benchmark::State& state) {
  IRemoteProbe* probe = Probe();
  if (!probe) return state.SkipWithError("no server");
  HRESULT hr = S_OK;
  for (auto _ : state) {
    hr = probe->Nop();
    if (hr != S_OK) break;
  }
  if (hr != S_OK) state.SkipWithError("call failed");
}
BENCHMARK(BM_EmptyCall)->UseRealTime();

void BM_SafeArray64KiBCall(benchmark::State& state) {
  IRemoteProbe* probe = Probe();
  if (!probe) return state.SkipWithError("no server");
  SAFEARRAY* data = SafeArrayCreateVector(VT_UI1, 0, kArrayBytes);
  LONG length = 0;
  bool right = true;
  for (auto _ : state) {
    length = 0;
    right = probe->Bytes(data, &length) == S_OK && length == static_cast<LONG>(kArrayBytes);
    if (!right) break;
  }
  SafeArrayDestroy(data);
  if (!right) state.SkipWithError("call failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArrayBytes));
}
BENCHMARK(BM_SafeArray64KiBCall)->UseRealTime();

// A process that answers every request of `request` bytes with `answer`
// bytes, over one end of a socket pair.
struct Echo {
  int fd = -1;
  pid_t pid = -1;
  Echo(size_t request, size_t answer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::vector<char> in(request), out(answer, 0);  // made before fork: the child only reads and writes
    pid = fork();
    if (pid == 0) {
      close(sv[0]);
      for (;;) {
        size_t got = 0;
        while (got < request) {
          ssize_t n = recv(sv[1], in.data() + got, request - got, 0);
          if (n <= 0) _exit(0);
          got += static_cast<size_t>(n);
        }
        if (send(sv[1], out.data(), answer, MSG_NOSIGNAL) != static_cast<ssize_t>(answer)) _exit(0);
      }
    }
    close(sv[1]);
    fd = sv[0];
  }
  ~Echo() {
    close(fd);
    int status;
    if (pid > 0) waitpid(pid, &status, 0);
  }
};

void BareSocket(benchmark::State& state, size_t request, size_t answer) {
  Echo echo(request, answer);
  if (echo.fd < 0) return state.SkipWithError("no socket pair");
  std::vector<char> out(request, 1), in(answer, 1);
  for (auto _ : state) {
    send(echo.fd, out.data(), request, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < answer) {
      ssize_t n = recv(echo.fd, in.data() + got, answer - got, 0);
      if (n <= 0) return state.SkipWithError("echo ended");
      got += static_cast<size_t>(n);
    }
  }
  // The answer is what the echo sent (zeros), as the calls check theirs.
  for (char c : in)
    if (c != 0) return state.SkipWithError("wrong answer");
}

void BM_BareSocketEmptyCallBytes(benchmark::State& state) {
  BareSocket(state, kEmptyRequest, kEmptyAnswer);
}
BENCHMARK(BM_BareSocketEmptyCallBytes)->UseRealTime();

void BM_BareSocketSafeArrayCallBytes(benchmark::State& state) {
  BareSocket(state, kArrayRequest, kArrayAnswer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArrayBytes));
}
BENCHMARK(BM_BareSocketSafeArrayCallBytes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The server's registration lives in a private instance of its own.
  zyl::test::TempInstance instance;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_probe) g_probe->Release();  // the server ends with it
  return 0;
}
