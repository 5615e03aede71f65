#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/events.hpp"

namespace vessaro::testing {

// An event sink that keeps everything emitted to it, safe to share between tasks.
class RecordingSink final : public relay::EventSink {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(relay::Event{std::string(name), std::string(payload)});
  }

  std::vector<relay::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& event : events_) {
      names.push_back(event.name);
    }
    return names;
  }

  // The payload of the first event of that name.
  std::optional<std::string> payload_of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_) {
      if (event.name == name) {
        return event.payload;
      }
    }
    return std::nullopt;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<relay::Event> events_;
};

}  // namespace vessaro::testing
