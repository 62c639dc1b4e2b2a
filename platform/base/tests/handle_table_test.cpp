#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"

using namespace zyl::platform;

namespace {

class TestObject : public KernelObject {
 public:
  explicit TestObject(int* closed = nullptr, bool* destroyed = nullptr) : closed_(closed), destroyed_(destroyed) {}
  ~TestObject() override {
    if (destroyed_) *destroyed_ = true;
  }
  ObjectType type() const override { return ObjectType::kOther; }
  void OnHandleClosed() override {
    if (closed_) ++*closed_;
  }

 private:
  int* closed_;
  bool* destroyed_;
};

class OtherObject : public KernelObject {
 public:
  ObjectType type() const override { return ObjectType::kEvent; }
};

}  // namespace

TEST(HandleTableTest, InsertLookupClose) {
  int closed = 0;
  bool destroyed = false;
  HANDLE h = InsertHandle(std::make_shared<TestObject>(&closed, &destroyed));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
  auto object = LookupHandle(h);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->type(), ObjectType::kOther);
  EXPECT_NE(LookupHandleAs<TestObject>(h), nullptr);
  object.reset();
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(destroyed) << "the last reference went with the handle";
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h)) << "closing twice";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LookupHandle(h), nullptr);
}

TEST(HandleTableTest, UsersInFlightKeepTheObject) {
  bool destroyed = false;
  HANDLE h = InsertHandle(std::make_shared<TestObject>(nullptr, &destroyed));
  auto in_use = LookupHandle(h);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(destroyed);
  in_use.reset();
  EXPECT_TRUE(destroyed);
}

TEST(HandleTableTest, InvalidHandlesTable) {
  struct Case {
    const char* name;
    HANDLE handle;
  } cases[] = {
      {"null", nullptr},
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
      {"current process pseudo handle", GetCurrentProcess()},
      {"current thread pseudo handle", GetCurrentThread()},
      {"not a multiple of four", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(6))},
      {"beyond the table", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(4) << 30)},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LookupHandle(c.handle), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name;
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(c.handle)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name;
  }
}

TEST(HandleTableTest, LookupOfWrongTypeFails) {
  HANDLE h = InsertHandle(std::make_shared<OtherObject>());
  SetLastError(0);
  EXPECT_EQ(LookupHandleAs<TestObject>(h), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_NE(LookupHandleAs<OtherObject>(h), nullptr);
  CloseHandle(h);
}

TEST(HandleTableTest, DuplicateHandle) {
  int closed = 0;
  bool destroyed = false;
  HANDLE h = InsertHandle(std::make_shared<TestObject>(&closed, &destroyed));
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(dup, h);
  EXPECT_EQ(LookupHandle(dup), LookupHandle(h)) << "the same object";
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(destroyed) << "the duplicate keeps it";
  EXPECT_NE(LookupHandle(dup), nullptr);

  HANDLE moved = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), dup, GetCurrentProcess(), &moved, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(LookupHandle(dup), nullptr) << "source closed";
  EXPECT_NE(LookupHandle(moved), nullptr);
  EXPECT_TRUE(CloseHandle(moved));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(closed, 3);

  HANDLE out = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), moved, GetCurrentProcess(), &out, 0, FALSE, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE live = InsertHandle(std::make_shared<TestObject>());
  EXPECT_FALSE(DuplicateHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(8)), live, GetCurrentProcess(), &out,
                               0, FALSE, 0))
      << "other processes are not supported";
  CloseHandle(live);
}

TEST(HandleTableTest, ConcurrentInsertAndClose) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        HANDLE h = InsertHandle(std::make_shared<TestObject>());
        ASSERT_NE(LookupHandle(h), nullptr);
        ASSERT_TRUE(CloseHandle(h));
      }
    });
  }
  for (auto& t : threads) t.join();
}

namespace {

thread_local uint32_t last_closed_number = 0;

// An object that knows which insert made it, whether it still exists, and
// how often a handle to it was closed (a table kept by the test).
class NumberedObject : public KernelObject {
 public:
  NumberedObject(uint32_t number, std::atomic<int>* closes = nullptr) : number_(number), closes_(closes) {}
  ~NumberedObject() override { alive_ = 0; }
  ObjectType type() const override { return ObjectType::kOther; }
  void OnHandleClosed() override {
    last_closed_number = number_;
    if (closes_) ++*closes_;
  }
  uint32_t number() const { return number_; }
  bool alive() const { return alive_ == kAlive; }

 private:
  static constexpr uint32_t kAlive = 0x600dC0DE;
  uint32_t number_;
  std::atomic<int>* closes_;
  volatile uint32_t alive_ = kAlive;
};

uint32_t NumberBehind(HANDLE h) {
  auto object = LookupHandleAs<NumberedObject>(h);
  return object ? object->number() : 0;
}

HANDLE HandleOfPair(uint64_t pair) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pair >> 32)); }

}  // namespace

// A closed handle must not reach whatever a later insert put into its slot:
// neither a lookup, nor a close, nor a duplicate through it. The slot is
// reused at once (the table hands out the most recently freed slot first).
TEST(HandleTableTest, AClosedHandleNeverReachesTheNextObjectInItsSlot) {
  HANDLE stale = InsertHandle(std::make_shared<NumberedObject>(1));
  ASSERT_TRUE(CloseHandle(stale));
  for (uint32_t number = 2; number < 2 + 255; ++number) {
    HANDLE fresh = InsertHandle(std::make_shared<NumberedObject>(number));
    ASSERT_NE(fresh, stale) << "reuse " << number;
    EXPECT_EQ(NumberBehind(fresh), number);
    SetLastError(0);
    EXPECT_EQ(LookupHandle(stale), nullptr) << "reuse " << number;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE dup = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), stale, GetCurrentProcess(), &dup, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_FALSE(CloseHandle(stale)) << "reuse " << number;
    EXPECT_EQ(NumberBehind(fresh), number) << "the stale close left the new object alone";
    ASSERT_TRUE(CloseHandle(fresh));
  }
}

// Threads insert, publish, look up and close handles at once. Every
// published pair is (handle, number of the object inserted under it). A
// lookup through it must find that object, alive, or nothing; a close
// through it must close that object or fail; each object is closed exactly
// once although its inserter and the readers all try. A round makes fewer
// than 256 inserts, so within a round no slot comes back to a generation it
// had: a check that finds another object is a fault however the threads ran.
TEST(HandleTableTest, ConcurrentLookupCloseAndReuseNeverReachAnotherObject) {
  constexpr int kRounds = 300;
  constexpr int kInserters = 3;
  constexpr int kInsertsEach = 80;  // 240 inserts a round
  constexpr int kEntries = kInserters * kInsertsEach;
  constexpr int kReaders = 3;
  std::atomic<long> wrong{0}, dead{0}, wrong_closes{0}, found{0};
  for (int round = 0; round < kRounds; ++round) {
    // Numbers run from 1 to kEntries in each round; 0 marks an empty entry.
    std::atomic<uint64_t> published[kEntries] = {};
    std::atomic<int> closes[kEntries + 1] = {};
    std::atomic<int> inserters_left{kInserters};
    // The last entry each inserter published: the readers aim at the newest
    // entries, whose handles are live or being closed.
    std::atomic<int> newest[kInserters];
    for (auto& n : newest) n = -1;
    std::vector<std::thread> threads;
    auto close_pair = [&](uint64_t pair) {
      last_closed_number = 0;
      if (CloseHandle(HandleOfPair(pair)) && last_closed_number != static_cast<uint32_t>(pair)) ++wrong_closes;
    };
    for (int t = 0; t < kInserters; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kInsertsEach; ++i) {
          uint32_t number = static_cast<uint32_t>(t * kInsertsEach + i + 1);
          HANDLE h = InsertHandle(std::make_shared<NumberedObject>(number, &closes[number]));
          published[number - 1].store((uint64_t{reinterpret_cast<uintptr_t>(h)} << 32) | number,
                                      std::memory_order_release);
          newest[t].store(i, std::memory_order_release);
          if (i >= 2) close_pair(published[number - 3].load(std::memory_order_acquire));
        }
        --inserters_left;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        uint32_t position = static_cast<uint32_t>(r + 1) * 7919u;
        do {
          position = position * 1103515245u + 12345u;
          const int t = static_cast<int>((position >> 8) % kInserters);
          const int i = newest[t].load(std::memory_order_acquire) - static_cast<int>((position >> 12) % 4);
          if (i < 0) continue;
          uint64_t pair = published[t * kInsertsEach + i].load(std::memory_order_acquire);
          if (!pair) continue;
          if ((position >> 4) % 8 == 0) {
            close_pair(pair);
            continue;
          }
          auto object = LookupHandleAs<NumberedObject>(HandleOfPair(pair));
          if (!object) continue;
          ++found;
          if (object->number() != static_cast<uint32_t>(pair)) ++wrong;
          if (!object->alive()) ++dead;
        } while (inserters_left.load() > 0);
      });
    }
    for (auto& thread : threads) thread.join();
    for (auto& entry : published) close_pair(entry.load());
    for (uint32_t number = 1; number <= kEntries; ++number) {
      ASSERT_EQ(closes[number].load(), 1) << "round " << round << ", object " << number;
    }
  }
  EXPECT_EQ(wrong.load(), 0) << "lookups that reached another object";
  EXPECT_EQ(dead.load(), 0) << "lookups that returned a destroyed object";
  EXPECT_EQ(wrong_closes.load(), 0) << "closes that closed another object";
  EXPECT_GT(found.load(), 0) << "the readers never found a live object: the race did not run";
}

TEST(HandleTableTest, AVisitReachesTheHandlesObjectAndOnlyWhileTheHandleIsOpen) {
  auto object = std::make_shared<TestObject>();
  HANDLE h = InsertHandle(object);
  ASSERT_NE(h, nullptr);
  struct Case {
    const char* name;
    HANDLE handle;
    bool open;
  };
  const HANDLE closed = InsertHandle(std::make_shared<TestObject>());
  ASSERT_TRUE(CloseHandle(closed));
  const Case cases[] = {
      {"open handle", h, true},
      {"closed handle", closed, false},
      {"null", nullptr, false},
      {"not a multiple of four", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(6)), false},
      {"beyond the table", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(4) << 30), false},
  };
  for (const Case& c : cases) {
    const KernelObject* seen = nullptr;
    int visits = 0;
    long references_inside = 0;
    auto visit = [&](KernelObject& o) {
      seen = &o;
      ++visits;
      references_inside = object.use_count();
    };
    SetLastError(0);
    EXPECT_EQ(VisitHandleWith(c.handle, visit), c.open) << c.name;
    EXPECT_EQ(visits, c.open ? 1 : 0) << c.name;
    if (c.open) {
      EXPECT_EQ(seen, object.get()) << c.name;
      EXPECT_EQ(references_inside, 2) << c.name << ": the visit took no reference (test, table)";
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name;
    }
  }
  EXPECT_TRUE(CloseHandle(h));
}

namespace {

class CountedCloseObject : public KernelObject {
 public:
  ObjectType type() const override { return ObjectType::kOther; }
  void OnHandleClosed() override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

}  // namespace

// A visit takes no reference: the close of its handle on another thread
// waits until the visit has returned, and only then lets the object go.
TEST(HandleTableTest, ACloseWaitsForAVisitOfItsHandleInFlight) {
  constexpr auto kBound = std::chrono::seconds(10);
  // The test keeps a reference of its own, so that it can count the close.
  auto object = std::make_shared<CountedCloseObject>();
  CountedCloseObject* raw = object.get();
  HANDLE h = InsertHandle(object);
  ASSERT_NE(h, nullptr);
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, gone = false;
  int closes_seen_inside = -1;
  std::thread visitor([&] {
    auto visit = [&](KernelObject&) {
      std::unique_lock<std::mutex> l(lock);
      inside = true;
      changed.notify_all();
      // Until the close has taken the handle away (it then waits for us).
      changed.wait_for(l, kBound, [&] { return gone; });
      closes_seen_inside = raw->closes.load();
    };
    VisitHandleWith(h, visit);
  });
  bool entered;
  {
    std::unique_lock<std::mutex> l(lock);
    entered = changed.wait_for(l, kBound, [&] { return inside; });
  }
  if (!entered) {
    visitor.join();
    CloseHandle(h);
    FAIL() << "the visit never ran";
  }
  std::atomic<bool> close_result{false};
  bool close_done = false;
  std::thread closer([&] {
    close_result = CloseHandle(h) != FALSE;
    std::lock_guard<std::mutex> l(lock);
    close_done = true;
    changed.notify_all();
  });
  // The handle names nothing once the close has begun; the close itself
  // cannot return before the visit does.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  bool taken_away = false;
  while (!taken_away && std::chrono::steady_clock::now() < deadline) {
    taken_away = LookupHandle(h) == nullptr;
    if (!taken_away) std::this_thread::yield();
  }
  EXPECT_TRUE(taken_away) << "the close never took the handle away";
  {
    // A close that did not wait for the visit would be over within this
    // bound; one that waits is not, however long it is given.
    std::unique_lock<std::mutex> l(lock);
    EXPECT_FALSE(changed.wait_for(l, std::chrono::milliseconds(200), [&] { return close_done; }))
        << "the close returned while its handle was being visited";
    gone = true;
    changed.notify_all();
  }
  visitor.join();
  closer.join();
  EXPECT_EQ(closes_seen_inside, 0) << "the object was let go while it was being visited";
  EXPECT_TRUE(close_result.load());
  EXPECT_EQ(raw->closes.load(), 1);
  EXPECT_EQ(object.use_count(), 1) << "the table let its reference go";
}

namespace {

// Waits up to `ms` for `child` to end; its exit status, or -1 (then it is
// killed) when it does not end in time.
int WaitForChild(pid_t child, int ms) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = pidfd >= 0 && poll(&p, 1, ms) == 1;
  if (pidfd >= 0) close(pidfd);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A child of fork has only the thread that forked. Whatever the parent's
// other threads were doing with the table at that moment (a lookup of the
// very handle the child closes, an insert, a close), the child uses the
// table at once: it closes that handle, inserts, looks up and closes.
// The child neither allocates nor frees: a sanitizer's allocator that
// another thread held at the fork stays locked in the child, so its objects
// come from the parent and keep a reference there.
TEST(HandleTableTest, AForkChildUsesTheTableWhateverOtherThreadsWereDoing) {
  const auto first = std::make_shared<NumberedObject>(1);
  const auto third = std::make_shared<NumberedObject>(3);
  HANDLE shared = InsertHandle(first);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (t == 0) {
          HANDLE h = InsertHandle(std::make_shared<NumberedObject>(2));
          CloseHandle(h);
        } else {
          LookupHandle(shared);
        }
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HANDLE h = InsertHandle(third);
      bool good = NumberBehind(h) == 3 && CloseHandle(h);
      good = good && CloseHandle(shared) != FALSE;
      _exit(good ? 0 : 1);
    }
    ASSERT_EQ(WaitForChild(child, 10000), 0) << "round " << round;
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(CloseHandle(shared));
}
