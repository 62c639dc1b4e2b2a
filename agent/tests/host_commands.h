// The main loop of an agent test host in a child process: a thread reads
// the commands from standard input, one a line, and posts each to the main
// thread, which carries them out in order between its messages.
#pragma once

#include <atomic>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"

namespace zyl::agent::test {

// Runs the calling thread's message loop: each message goes to `handle`
// first and is dispatched when `handle` answers false; each input line but
// "quit" goes to `command` on this thread. Returns after "quit" (nothing
// read after it is carried out) or the end of the input.
inline void RunHostCommands(const std::function<void(const std::string&)>& command,
                            const std::function<bool(const MSG&)>& handle) {
  const DWORD main = GetCurrentThreadId();
  std::atomic<bool> quit{false};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      zyl::platform::PostThreadCallback(main, [&command, line] { command(line); });
    }
    // After the commands posted before it.
    zyl::platform::PostThreadCallback(main, [&quit, main] {
      quit = true;
      PostThreadMessageW(main, WM_NULL, 0, 0);
    });
  });
  MSG msg;
  while (!quit && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (!handle(msg)) DispatchMessageW(&msg);
  }
  input.join();
}

}  // namespace zyl::agent::test
