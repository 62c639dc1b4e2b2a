#include "platform/net/reactor.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zyl::platform {

struct Reactor::State {
  int epoll_fd = -1;
  std::mutex lock;
  uint64_t next_registration = 1;
  std::unordered_map<uint64_t, std::weak_ptr<ReadinessHandler>> handlers;
};

Reactor& Reactor::Instance() {
  // Never destroyed: sockets may be closed from static destructors, and the
  // thread runs for the life of the process.
  static Reactor* reactor = new Reactor;
  return *reactor;
}

Reactor::Reactor() : state_(new State) {
  state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll_fd >= 0) std::thread([this] { Run(); }).detach();
}

uint64_t Reactor::Add(int fd, std::weak_ptr<ReadinessHandler> handler) {
  if (state_->epoll_fd < 0) {
    errno = EMFILE;  // the reactor could not be created
    return 0;
  }
  uint64_t registration;
  {
    std::lock_guard guard(state_->lock);
    registration = state_->next_registration++;
    state_->handlers.emplace(registration, std::move(handler));
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = registration;
  if (epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    int err = errno;
    std::lock_guard guard(state_->lock);
    state_->handlers.erase(registration);
    errno = err;
    return 0;
  }
  return registration;
}

void Reactor::Remove(int fd, uint64_t registration) {
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard guard(state_->lock);
  state_->handlers.erase(registration);
}

void Reactor::Run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  for (;;) {
    // No time limit: the reactor lives as long as the process.
    int n = epoll_wait(state_->epoll_fd, events, kBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<ReadinessHandler> handler;
      {
        std::lock_guard guard(state_->lock);
        auto it = state_->handlers.find(events[i].data.u64);
        if (it != state_->handlers.end()) handler = it->second.lock();
      }
      if (handler) handler->OnReady(events[i].events);
    }
  }
}

}  // namespace zyl::platform
