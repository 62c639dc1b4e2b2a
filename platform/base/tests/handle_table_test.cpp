#include <gtest/gtest.h>

#include <memory>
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
