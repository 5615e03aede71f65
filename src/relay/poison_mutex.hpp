#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "log_capture.hpp"

namespace vessaro::relay {

inline constexpr std::string_view kMutexPoisonedLine =
    "Mutex poisoned — recovering with potentially inconsistent state";

// A mutex over a value that remembers when a holder left by an exception. The data may then be
// half-updated, but the relay keeps running on it rather than stopping: every later lock says
// so in the log and hands the data out unchanged. The mark is never cleared.
template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
      if (owner_->poisoned_.load(std::memory_order_relaxed)) {
        // Written while the lock is held: the relay lock always comes before the log ring's.
        log_capture::direct_log("ERROR", "relay", kMutexPoisonedLine);
      }
    }

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  template <typename... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the mutex is free.
  Guard lock() { return Guard(*this); }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vessaro::relay
