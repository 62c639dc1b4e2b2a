// The helpers that take part in one batch of independent pieces.
#include "transport/tcp/security/parallel_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zyl::tcp {
namespace {

// Every index is done exactly once, on a slot the batch may see, with or
// without helpers, for batches of every size; a Run after Stop still does
// all of its work (the helpers start again).
TEST(ParallelJobsTest, EveryPieceRunsOnceOnASlotOfItsOwn) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    ParallelJobs jobs(helpers);
    for (int round = 0; round < 2; ++round) {
      for (DWORD count : {0u, 1u, 2u, 7u, 1000u}) {
        SCOPED_TRACE(testing::Message() << helpers << " helpers, " << count << " pieces, round "
                                        << round);
        std::vector<std::atomic<int>> runs(count);
        std::atomic<bool> bad_slot{false};
        jobs.Run(count, [&](DWORD index, unsigned slot) {
          if (slot >= jobs.slots()) bad_slot = true;
          runs[index].fetch_add(1);
        });
        for (DWORD i = 0; i < count; ++i) ASSERT_EQ(1, runs[i].load()) << i;
        EXPECT_FALSE(bad_slot.load());
      }
      jobs.Stop();
    }
  }
}

// The helpers really take part: the first piece waits until another slot
// runs the second one at the same time, and two slots never run at once on
// one thread.
TEST(ParallelJobsTest, HelpersWorkOnTheBatchAlongsideItsCaller) {
  ParallelJobs jobs(1);
  for (int round = 0; round < 20; ++round) {
    std::mutex lock;
    std::condition_variable both;
    std::set<unsigned> slots;
    std::set<std::thread::id> threads;
    bool timed_out = false;
    jobs.Run(2, [&](DWORD, unsigned slot) {
      std::unique_lock<std::mutex> guard(lock);
      slots.insert(slot);
      threads.insert(std::this_thread::get_id());
      both.notify_all();
      if (!both.wait_for(guard, std::chrono::seconds(10), [&] { return slots.size() == 2; }))
        timed_out = true;
    });
    ASSERT_FALSE(timed_out) << "round " << round;
    EXPECT_EQ(2u, threads.size());
  }
}

// A Run while another one is in progress does its own pieces on its own
// thread (slot 0) and both complete.
TEST(ParallelJobsTest, ARunWhileAnotherRunsDoesItsPiecesItself) {
  ParallelJobs jobs(2);
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, second_done = false;
  std::vector<unsigned> second_slots;
  std::thread other;
  bool first_timed_out = false;
  jobs.Run(3, [&](DWORD index, unsigned) {
    if (index != 0) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      inside = true;
    }
    other = std::thread([&] {
      jobs.Run(4, [&](DWORD, unsigned slot) {
        std::lock_guard<std::mutex> guard(lock);
        second_slots.push_back(slot);
      });
      std::lock_guard<std::mutex> guard(lock);
      second_done = true;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return second_done; }))
      first_timed_out = true;
  });
  other.join();
  EXPECT_TRUE(inside);
  ASSERT_FALSE(first_timed_out);
  EXPECT_EQ(std::vector<unsigned>(4, 0u), second_slots);
}

}  // namespace
}  // namespace zyl::tcp
