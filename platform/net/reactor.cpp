/*
 * Connects epoll reports to handler objects through registration numbers. Add files a weak handler
 * under a new number and gives this number to epoll; Dispatch looks it up again and calls the
 * handler. Reactor runs that cycle on a detached thread for its own set.
 */
#include "platform/net/reactor.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zyl::platform {

struct ReadinessSet::State {
  std::mutex lock;
  // Starts at 1 because Add returns 0 for failure.
  uint64_t next_registration = 1;
  std::unordered_map<uint64_t, std::weak_ptr<ReadinessHandler>> handlers;
};

ReadinessSet::ReadinessSet() : state_(std::make_unique<State>()) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
}

ReadinessSet::~ReadinessSet() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

const uint32_t ReadinessSet::kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

uint64_t ReadinessSet::Add(int fd, std::weak_ptr<ReadinessHandler> handler, uint32_t events) {
  if (epoll_fd_ < 0) {
    errno = EMFILE;  // the epoll instance could not be created
    return 0;
  }
  uint64_t registration;
  {
    std::lock_guard guard(state_->lock);
    registration = state_->next_registration++;
    // The handler is filed before epoll knows the descriptor, since another thread may receive a
    // report before epoll_ctl returns. An edge-triggered report that found no handler would be
    // lost.
    state_->handlers.emplace(registration, std::move(handler));
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = registration;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    // Saved because the clean-up may change errno, which the caller reads.
    int err = errno;
    std::lock_guard guard(state_->lock);
    state_->handlers.erase(registration);
    errno = err;
    return 0;
  }
  return registration;
}

void ReadinessSet::Modify(int fd, uint64_t registration, uint32_t events) {
  epoll_event event{};
  event.events = events;
  // EPOLL_CTL_MOD replaces the user data as well, so the number has to be given again.
  event.data.u64 = registration;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
}

void ReadinessSet::Remove(int fd, uint64_t registration) {
  // A report already fetched by a waiter can still arrive after this; with its entry erased,
  // Dispatch ignores it.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard guard(state_->lock);
  state_->handlers.erase(registration);
}

void ReadinessSet::Dispatch(uint64_t registration, uint32_t epoll_events) {
  // The shared pointer keeps the handler alive through OnReady. The call comes after the lock is
  // released, so a handler may call Add or Remove on this set without deadlock.
  std::shared_ptr<ReadinessHandler> handler;
  {
    std::lock_guard guard(state_->lock);
    auto it = state_->handlers.find(registration);
    if (it != state_->handlers.end()) handler = it->second.lock();
  }
  if (handler) handler->OnReady(epoll_events);
}

Reactor& Reactor::Instance() {
  // Never destroyed: sockets may be closed from static destructors, and the
  // thread runs for the life of the process.
  static Reactor* reactor = new Reactor;
  return *reactor;
}

Reactor::Reactor() {
  // set_ is complete before this body runs, so the thread can use it at once. Without an epoll
  // instance no thread starts, and Add reports the failure.
  if (set_.valid()) std::thread([this] { Run(); }).detach();
}

void Reactor::Run() {
  // Only limits one round; descriptors beyond 256 are reported by the next epoll_wait.
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  for (;;) {
    // No time limit: the reactor lives as long as the process.
    int n = epoll_wait(set_.epoll_fd(), events, kBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) set_.Dispatch(events[i].data.u64, events[i].events);
  }
}

}  // namespace zyl::platform
