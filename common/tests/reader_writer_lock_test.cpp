// Reader/writer lock and the reference-counted thread-safe object.
#include "common/reader_writer_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/event.h"
#include "common/thread_safe_object.h"
#include "platform/base/errors.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

// Probes the lock and the counted object mostly from a second thread, because one thread may hold
// the lock several times over and a probe from the holder's own thread would show nothing. The
// helper runs a callable on a fresh thread, joins it and hands back its result, so each probe has
// ended before the test goes on. The probes built on it only try the lock and give it back at
// once, which leaves its state as they found it. The tests take holds on the main thread and read
// the probes between the steps.
template <typename Fn>
bool OnOtherThread(Fn fn) {
  bool result = false;
  std::thread other([&] { result = fn(); });
  other.join();
  return result;
}

// False means that another thread's hold stands in the way; the probe never blocks. The unlock has
// to happen inside the lambda, since holds belong to the thread that took them.
bool OtherTakesWriter(const zyl::CReaderWriterLock& lock) {
  return OnOtherThread([&] {
    if (!lock.TryLockWriter()) return false;
    lock.UnlockWriter();
    return true;
  });
}

bool OtherTakesReader(const zyl::CReaderWriterLock& lock) {
  return OnOtherThread([&] {
    if (!lock.TryLockReader()) return false;
    lock.UnlockReader();
    return true;
  });
}

TEST(ReaderWriterLockTest, NestedReaderLocksBlockWriterUntilAllGiven) {
  zyl::CReaderWriterLock lock;
  ASSERT_TRUE(lock.IsValid());
  lock.LockReader();
  lock.LockReader();
  // Two reader holds are open here and one at the next probe; the writer gets in only when the
  // count is back to zero.
  EXPECT_FALSE(OtherTakesWriter(lock));
  lock.UnlockReader();
  EXPECT_FALSE(OtherTakesWriter(lock));
  lock.UnlockReader();
  EXPECT_TRUE(OtherTakesWriter(lock));
}

TEST(ReaderWriterLockTest, ReadersShareTheLock) {
  zyl::CReaderWriterLock lock;
  lock.LockReader();
  EXPECT_TRUE(OtherTakesReader(lock));
  lock.UnlockReader();
}

TEST(ReaderWriterLockTest, TryLockReaderFailsWhileOtherThreadWrites) {
  zyl::CReaderWriterLock lock;
  lock.LockWriter();
  EXPECT_FALSE(OtherTakesReader(lock));
  lock.UnlockWriter();
  EXPECT_TRUE(OtherTakesReader(lock));
}

TEST(ReaderWriterLockTest, WaitingWriterKeepsNewReadersOut) {
  zyl::CReaderWriterLock lock;
  // All three are manual-reset, so a signal stays visible to a later wait, such as the second look
  // at writer_in.
  zyl::CEvent reader_in, reader_go, writer_in;
  ASSERT_TRUE(reader_in.Create(true, false));
  ASSERT_TRUE(reader_go.Create(true, false));
  ASSERT_TRUE(writer_in.Create(true, false));
  std::thread reader([&] {
    lock.LockReader();
    reader_in.Set();
    reader_go.Wait(kDefaultWait.count());
    lock.UnlockReader();
  });
  ASSERT_TRUE(reader_in.Wait(kDefaultWait.count()));
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    lock.LockWriter();
    writer_in.Set();
    lock.UnlockWriter();
    writer_done = true;
  });
  // Once the writer holds the writer lock and waits for the reader, a new
  // reader is turned away at once.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Nothing signals the moment the writer starts waiting, so this polls. A hold won too
        // early is given back at once, or it would itself keep the writer out.
        if (lock.TryLockReader()) {
          lock.UnlockReader();
          return false;
        }
        return true;
      },
      kDefaultWait));
  // The first reader still has its hold until reader_go is set, so the writer cannot have got
  // through.
  EXPECT_FALSE(writer_in.Wait(0));
  reader_go.Set();
  EXPECT_TRUE(writer_in.Wait(kDefaultWait.count()));
  reader.join();
  writer.join();
  EXPECT_TRUE(writer_done);
  EXPECT_TRUE(OtherTakesReader(lock));
}

TEST(ReaderWriterLockTest, WriterNestsAndMayRead) {
  zyl::CReaderWriterLock lock;
  lock.LockWriter();
  // The second writer hold on this thread needs its own unlock: after the first UnlockWriter one
  // hold is left, and the reader pair in between uses up neither.
  EXPECT_TRUE(lock.TryLockWriter());
  lock.LockReader();
  lock.UnlockReader();
  lock.UnlockWriter();
  EXPECT_FALSE(OtherTakesWriter(lock));
  lock.UnlockWriter();
  EXPECT_TRUE(OtherTakesWriter(lock));
}

TEST(ReaderWriterLockTest, UnlockReaderWithoutLockLeavesOthersInPlace) {
  zyl::CReaderWriterLock lock;
  lock.LockReader();
  // This thread holds nothing, so its unlock must not take away the main thread's hold.
  std::thread stranger([&] { lock.UnlockReader(); });
  stranger.join();
  EXPECT_FALSE(OtherTakesWriter(lock));
  lock.UnlockReader();
  EXPECT_TRUE(OtherTakesWriter(lock));
}

TEST(ReaderWriterLockTest, NamedLockIsNotOffered) {
  zyl::CReaderWriterLock lock;
  EXPECT_EQ(lock.Initialize(u"Global\\AnyName"), E_NOTIMPL);
  // A null name is accepted, and the lock works as usual afterwards.
  EXPECT_EQ(lock.Initialize(nullptr), S_OK);
  lock.LockWriter();
  EXPECT_FALSE(OtherTakesReader(lock));
  lock.UnlockWriter();
  EXPECT_TRUE(OtherTakesReader(lock));
}

// Reports its destruction through a flag outside the object, which can be read once the object is
// gone; the flag must outlive the object.
class Counted : public zyl::CThreadSafeObject {
 public:
  explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(ThreadSafeObjectTest, LastReleaseDeletes) {
  bool destroyed = false;
  const Counted* object = new Counted(&destroyed);
  // A new object already carries one reference, so the first AddRef gives 2.
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(ThreadSafeObjectTest, ConcurrentCountingIsExact) {
  bool destroyed = false;
  Counted* object = new Counted(&destroyed);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::thread threads[kThreads];
  for (auto& t : threads) {
    // Four threads make 80000 balanced pairs. The creating reference keeps the count above zero
    // throughout, so a final Release that returns 0 shows that no step was lost.
    t = std::thread([&] {
      for (int i = 0; i < kRounds; ++i) {
        object->AddRef();
        object->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(ThreadSafeObjectTest, ObjectLockExcludesOtherWriters) {
  bool destroyed = false;
  Counted* object = new Counted(&destroyed);
  // Lock takes the writer side: both a writer and a reader from another thread are turned away.
  object->Lock();
  EXPECT_FALSE(OnOtherThread([&] { return object->TryLock(); }));
  EXPECT_FALSE(OnOtherThread([&] { return object->TryLockReader(); }));
  object->Unlock();
  EXPECT_TRUE(OnOtherThread([&] {
    if (!object->TryLockReader()) return false;
    object->UnlockReader();
    return true;
  }));
  object->Release();
}

}  // namespace
