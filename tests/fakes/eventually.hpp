#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vessaro::fakes {

// Polls `done` every `step` until it holds or `limit` has passed; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vessaro::fakes
