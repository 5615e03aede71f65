#include "relay/poison_mutex.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/log_recorder.hpp"

namespace vessaro::relay {
namespace {

void throw_while_holding(PoisonMutex<int>& mutex) {
  try {
    auto guard = mutex.lock();
    *guard = 7;
    throw std::runtime_error("half-way through an update");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutex, IsPoisonedWhenAnExceptionLeavesThroughAGuard) {
  fakes::LogRecorder logs;
  PoisonMutex<int> mutex(0);
  throw_while_holding(mutex);

  EXPECT_TRUE(mutex.is_poisoned());
  // Nothing is logged until the next lock, and then once per lock with the data unchanged.
  EXPECT_EQ(logs.count("ERROR", "relay", kMutexPoisonedLine), 0u);
  EXPECT_EQ(*mutex.lock(), 7);
  { *mutex.lock() += 1; }
  EXPECT_EQ(*mutex.lock(), 8);
  EXPECT_EQ(logs.count("ERROR", "relay", kMutexPoisonedLine), 3u);
}

TEST(PoisonMutex, StaysCleanWhenTheGuardIsReleasedNormally) {
  fakes::LogRecorder logs;
  PoisonMutex<int> mutex(0);
  try {
    throw std::runtime_error("before the lock");
  } catch (const std::runtime_error&) {
    // Taken and released inside a handler: no exception is unwinding through the guard.
    *mutex.lock() = 1;
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 1);
  EXPECT_EQ(logs.count("ERROR", "relay", kMutexPoisonedLine), 0u);
}

TEST(PoisonMutex, StaysCleanWhenLockedAndReleasedByADestructorDuringUnwinding) {
  PoisonMutex<int> mutex(0);
  struct TouchOnDestruction {
    PoisonMutex<int>* mutex;
    ~TouchOnDestruction() { *mutex->lock() += 1; }
  };
  try {
    TouchOnDestruction touch{&mutex};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 1);
}

}  // namespace
}  // namespace vessaro::relay
