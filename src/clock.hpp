#pragma once

#include <atomic>
#include <chrono>

namespace vessaro {

// Every decision about an expiry reads time through a Clock, so tests move time by hand
// instead of sleeping through a back-off.
class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for ages of entries (pending sends, caches, dedup windows).
  virtual steady_time now() const = 0;
  // Wall time, for stamps that leave the process.
  virtual system_time system_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  steady_time now() const override { return std::chrono::steady_clock::now(); }
  system_time system_now() const override { return std::chrono::system_clock::now(); }

  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock for tests: starts at a fixed point and moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(system_time wall_start = system_time{std::chrono::seconds{1'700'000'000}})
      : wall_start_(wall_start) {}

  // The steady reading starts a year past its epoch so that subtracting an age never underflows.
  steady_time now() const override {
    return steady_time{} + std::chrono::hours{24 * 365} + moved();
  }
  system_time system_now() const override {
    return wall_start_ + std::chrono::duration_cast<system_time::duration>(moved());
  }

  void advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }

 private:
  std::chrono::nanoseconds moved() const { return std::chrono::nanoseconds{offset_ns_.load()}; }

  system_time wall_start_;
  std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace vessaro
