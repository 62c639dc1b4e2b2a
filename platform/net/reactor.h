// Readiness of socket descriptors: the epoll sets that overlapped socket I/O
// waits on, and the process's reactor thread for sockets without a port.
//
// A ReadinessSet is one epoll instance with the handlers of the descriptors
// it watches (a socket registers edge-triggered for EPOLLIN | EPOLLOUT |
// EPOLLRDHUP while events are selected on it, otherwise one-shot for the
// directions its queued operations wait for). Handlers are
// held weakly by a registration number (the epoll data), so a readiness
// report that races with closing a socket finds nothing, and a reused
// descriptor number never reaches the old socket. Whoever waits on the set
// calls Dispatch for each report; the handler (the socket's OnReady) performs
// the queued transfers and pushes their completion packets to the socket's
// port.
//
// Two kinds of waiters exist:
//   - Every completion port owns a set for the sockets associated with it;
//     the threads blocked on the port wait on that set themselves, so a
//     readiness report wakes one of them directly and it usually takes the
//     packet it produced (no hand-off between threads).
//   - Sockets that need readiness before or without a port (event selection,
//     overlapped operations with events only) are watched by the Reactor:
//     one thread per process, started on first use and never stopped.
//
// Threads: Add, Remove and Dispatch from any thread; handlers run on the
// dispatching thread without any set lock held.
#pragma once

#include <cstdint>
#include <memory>

namespace zyl::platform {

class ReadinessHandler {
 public:
  virtual void OnReady(uint32_t epoll_events) = 0;

 protected:
  ~ReadinessHandler() = default;
};

class ReadinessSet {
 public:
  ReadinessSet();
  ~ReadinessSet();
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  // False when the epoll instance could not be created.
  bool valid() const { return epoll_fd_ >= 0; }
  int epoll_fd() const { return epoll_fd_; }

  // What sockets are watched for (edge-triggered).
  static const uint32_t kSocketEvents;

  // Watches `fd` for `handler` with `events`; returns the registration
  // number (never 0), or 0 with errno set.
  uint64_t Add(int fd, std::weak_ptr<ReadinessHandler> handler, uint32_t events = kSocketEvents);
  // Changes the events of a registration (re-arms a one-shot one).
  void Modify(int fd, uint64_t registration, uint32_t events);
  // Stops watching; call before the descriptor is closed.
  void Remove(int fd, uint64_t registration);
  // Calls the handler of `registration`, if it still lives.
  void Dispatch(uint64_t registration, uint32_t epoll_events);

 private:
  struct State;
  int epoll_fd_ = -1;
  std::unique_ptr<State> state_;
};

class Reactor {
 public:
  static Reactor& Instance();
  ReadinessSet& set() { return set_; }

 private:
  Reactor();
  void Run();
  ReadinessSet set_;
};

}  // namespace zyl::platform
