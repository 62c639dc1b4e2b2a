// The process's epoll reactor for overlapped socket I/O.
//
// One reactor thread per process, started on first use and never stopped,
// watches every socket that has overlapped operations or event selection
// (edge-triggered: EPOLLIN | EPOLLOUT | EPOLLRDHUP). When a descriptor becomes
// ready it calls the socket's OnReady, which performs the queued transfers and
// pushes their completion packets to the socket's port. The transfers are also
// tried at once on the issuing thread when nothing is queued before them, so
// under load most operations finish without a trip through the reactor; the
// reactor only moves operations that had to wait. Why one shared thread and
// not one per port: completion order per socket then needs no coordination
// between reactors, a socket can be associated with any port at any time, and
// the work done on the reactor thread is only the copy of ready bytes, which
// one thread sustains at memory speed for many connections.
//
// Handlers are held weakly by a registration number (the epoll data), so a
// readiness report that races with closing a socket finds nothing, and a
// reused descriptor number never reaches the old socket.
//
// Threads: Add and Remove from any thread; OnReady runs on the reactor thread
// without any reactor lock held.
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

class Reactor {
 public:
  static Reactor& Instance();

  // Watches `fd` for `handler`; returns the registration number, or 0 with
  // errno set.
  uint64_t Add(int fd, std::weak_ptr<ReadinessHandler> handler);
  // Stops watching; call before the descriptor is closed.
  void Remove(int fd, uint64_t registration);

 private:
  Reactor();
  void Run();
  struct State;
  State* state_;
};

}  // namespace zyl::platform
