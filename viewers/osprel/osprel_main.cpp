// Osprel: the diagnosis viewer (console form).
//
// Creates the diagnosis memory, announces itself so that every process that
// traces registers, prints every telegram of every process as one line on
// standard output, and carries out the commands it reads from standard input
// (console_command.h). Ends on "quit", at the end of its input, or on
// SIGTERM/SIGINT, and then tells the processes that it is gone.
//
// Options: --poll-ms N (ring read interval, 150), --pulse-ms N (length of
// each announcement pulse, 400), --ack-ms N (wait for a mailbox
// acknowledgement, 400), --no-announce, --window (the window instead of the
// console, when the program was built with Qt).
//
// Threads: the main thread reads commands; the reader thread reads the ring
// and prints. Output lines are written whole under one lock.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/diagnosis_memory.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/thread/critical_section.h"
#include "platform/thread/thread.h"
#include "viewers/osprel/command_executor.h"
#include "viewers/osprel/console_command.h"
#include "viewers/osprel/diagnosis_viewer.h"

#ifdef OSPREL_WITH_WINDOW
#include <QApplication>
#include <QTimer>
#include <thread>

#include "viewers/osprel/viewer_window.h"
#endif

namespace {

using zyl::osprel::CDiagnosisViewer;
using zyl::osprel::ConsoleCommand;

std::atomic<bool> g_stop{false};
CRITICAL_SECTION g_output_lock;

void Say(const std::string& line) {
  EnterCriticalSection(&g_output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  LeaveCriticalSection(&g_output_lock);
}

struct Options {
  DWORD poll_ms = 150;
  DWORD pulse_ms = 400;
  DWORD ack_ms = 400;
  bool announce = true;
  bool window = false;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](DWORD* out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (*end != 0 || v > 600000) return false;
      *out = static_cast<DWORD>(v);
      return true;
    };
    if (a == "--poll-ms") {
      if (!value(&o->poll_ms) || o->poll_ms == 0) return false;
    } else if (a == "--pulse-ms") {
      if (!value(&o->pulse_ms)) return false;
    } else if (a == "--ack-ms") {
      if (!value(&o->ack_ms)) return false;
    } else if (a == "--no-announce") {
      o->announce = false;
    } else if (a == "--window") {
      o->window = true;
    } else if (a != "--console") {
      return false;
    }
  }
  return true;
}

struct Reader {
  CDiagnosisViewer* viewer;
  HANDLE stop_event;
  DWORD poll_ms;
  // (pid, hash) -> module name from module telegrams.
  std::map<std::pair<DWORD, DWORD>, std::u16string> names;

  void Pass() {
    std::vector<zyl::diag::Telegram> telegrams;
    std::vector<std::string> problems;
    viewer->ReadPass(&telegrams, &problems);
    for (const auto& p : problems) Say("BAD " + p);
    for (const auto& t : telegrams) {
      if (t.kind == zyl::diag::kKindModule) names[{t.pid, t.module}] = t.text;
      auto it = names.find({t.pid, t.module});
      Say(zyl::osprel::FormatTelegram(t, it != names.end() ? it->second : std::u16string()));
    }
  }

  static DWORD Thread(LPVOID self) {
    auto* r = static_cast<Reader*>(self);
    HANDLE handles[2] = {r->stop_event, r->viewer->write_event()};
    for (;;) {
      const DWORD w = WaitForMultipleObjects(2, handles, FALSE, r->poll_ms);
      r->Pass();
      if (w == WAIT_OBJECT_0) return 0;  // stop, after a last pass
    }
  }
};

void OnSignal(int) { g_stop.store(true); }

// Next line of standard input; false at its end or when asked to stop.
bool ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    if (g_stop.load()) return false;
    pollfd p{0, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char c;
    const ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    *line += c;
  }
}

}  // namespace

int main(int argc, char** argv) {
  InitializeCriticalSection(&g_output_lock);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: Osprel [--console | --window] [--poll-ms N] [--pulse-ms N] [--ack-ms N] [--no-announce]\n");
    return 1;
  }
#ifndef OSPREL_WITH_WINDOW
  if (options.window) {
    std::fprintf(stderr, "Osprel: built without the window (Qt 6 Widgets); use the console\n");
    return 1;
  }
#endif
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  CDiagnosisViewer viewer;
  std::string note;
  const HRESULT hr = viewer.Start(&note);
  if (FAILED(hr)) {
    std::fprintf(stderr, "Osprel: %s (0x%08X)\n", note.c_str(), static_cast<unsigned>(hr));
    return 2;
  }
  if (!note.empty()) Say("BAD " + note);
  Say("STARTED pid=" + std::to_string(GetCurrentProcessId()));

  const zyl::osprel::ExecutorTimes times{options.ack_ms, options.pulse_ms};
#ifdef OSPREL_WITH_WINDOW
  if (options.window) {
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    zyl::osprel::CViewerWindow window(&viewer, times, options.poll_ms);
    window.resize(1200, 700);
    window.show();
    std::thread announcer;
    if (options.announce) announcer = std::thread([&] { viewer.Announce(options.pulse_ms); });
    QTimer stop_check;
    QObject::connect(&stop_check, &QTimer::timeout, [&] {
      if (g_stop.load()) app.quit();
    });
    stop_check.start(200);
    app.exec();
    if (announcer.joinable()) announcer.join();
    viewer.Stop();
    return 0;
  }
#endif
  Reader reader{&viewer, CreateEventW(nullptr, TRUE, FALSE, nullptr), options.poll_ms, {}};
  HANDLE thread = CreateThread(nullptr, 0, &Reader::Thread, &reader, 0, nullptr);
  if (options.announce) viewer.Announce(options.pulse_ms);
  Say("READY");

  std::string line;
  while (ReadLine(&line)) {
    ConsoleCommand c;
    std::string error;
    if (!ParseConsoleCommand(line, &c, &error)) {
      Say("ERROR " + error);
      continue;
    }
    if (c.kind == ConsoleCommand::Kind::kQuit) break;
    zyl::osprel::ExecuteCommand(&viewer, c, times, Say);
  }
  SetEvent(reader.stop_event);
  // The reader wakes within one poll interval; bounded anyway.
  if (thread != nullptr) {
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
  }
  CloseHandle(reader.stop_event);
  viewer.Stop();
  Say("STOPPED");
  return 0;
}
