#include "platform/remoting/server_lifetime.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "platform/apartment/activation.h"
#include "platform/instance/instance.h"
#include "platform/remoting/remoting.h"

namespace zyl::platform::remoting {
namespace {

using Clock = std::chrono::steady_clock;

struct Lifetime {
  std::mutex mu;
  std::condition_variable changed;
  int clients = 0;
  Clock::time_point clientless_since = Clock::now();
  bool watching = false;
};
Lifetime& L() {
  static Lifetime* l = new Lifetime;
  return *l;
}

// Whether the last argument of this process's command line is the switch
// that activation adds.
bool StartedByActivation() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!line.empty() && line.back() == '\0') line.pop_back();
  const std::string last = line.substr(line.rfind('\0') == std::string::npos ? 0 : line.rfind('\0') + 1);
  return last.size() == 10 && (last[0] == '-' || last[0] == '/') &&
         strcasecmp(last.c_str() + 1, "Embedding") == 0;
}

void Watch(InstanceRootIdentity instance) {
  std::unique_lock<std::mutex> lock(L().mu);
  for (;;) {
    // Looks again now and then for the instance's directory; a change of
    // the client count wakes it at once.
    L().changed.wait_for(lock, std::chrono::milliseconds(250));
    const bool gone = instance.Gone();
    const bool clientless = L().clients == 0 && Clock::now() - L().clientless_since >= kClientlessBound;
    if (!gone && !clientless) continue;
    lock.unlock();
    std::fprintf(stderr, "remoting: local server %d ends: %s\n", static_cast<int>(getpid()),
                 gone ? "its instance's directory is gone" : "no client is connected");
    if (!EndLocalServer()) ::kill(getpid(), SIGTERM);
    return;
  }
}

}  // namespace

std::mutex g_served_lock;  // guards g_served
std::function<void()> g_served;

void NoteClientServed() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(g_served_lock);
    listener = g_served;
  }
  if (listener) listener();
}

void NoteClientConnection(bool opened) {
  std::lock_guard<std::mutex> lock(L().mu);
  L().clients += opened ? 1 : -1;
  if (L().clients == 0) L().clientless_since = Clock::now();
  L().changed.notify_all();
}

void WatchActivatedServer() {
  {
    std::lock_guard<std::mutex> lock(L().mu);
    if (L().watching) return;
    L().watching = true;
    if (L().clients == 0) L().clientless_since = Clock::now();
  }
  if (!StartedByActivation()) return;
  // An instance already gone when the server starts (Take fails) is seen
  // as gone at the watch's first look.
  InstanceRootIdentity instance;
  instance.Take();
  std::thread(Watch, std::move(instance)).detach();
}

}  // namespace zyl::platform::remoting

void zyl::platform::SetClientServedListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(remoting::g_served_lock);
  remoting::g_served = std::move(listener);
}
