#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"

namespace vessaro::relay {

// One phone whose recent chats the catch-up scan re-reads.
struct WatchPhone {
  std::string phone;    // E.164
  std::string seen_at;  // stored-time RFC 3339 text of the last add or refresh

  friend bool operator==(const WatchPhone&, const WatchPhone&) = default;
};

// The catch-up scan's memory, kept in "inbound-watch.json". Each caller owns its own copy.
struct InboundWatch {
  std::vector<WatchPhone> phones;
  std::vector<std::string> guids;  // keys of forwarded messages, oldest first
  std::uint64_t cursor = 0;

  friend bool operator==(const InboundWatch&, const InboundWatch&) = default;
};

inline constexpr std::size_t kMaxWatchedPhones = 40;
inline constexpr std::size_t kMaxWatchKeys = 2000;
inline constexpr std::chrono::seconds kWatchPhoneMaxAge{604800};

// The file's exact text: two-space pretty print, keys in declared order, no final newline.
std::string encode_watch(const InboundWatch& watch);
// The file's text back into a watch; the error is the reader's description.
std::expected<InboundWatch, std::string> decode_watch(std::string_view text);

// "inbound-watch.json" in the application's data folder; absent without a home folder.
std::optional<std::filesystem::path> watch_file_path();

// The file's content, or an empty watch when it is missing or unreadable. Never fails.
InboundWatch load_watch();
// Replaces the file whole; failures are logged, never reported.
void save_watch(const InboundWatch& watch);

// Age, count and size limits: phones seen within the last 7 days, at most 40 of them (the most
// recently seen kept), at most 2000 keys (the newest kept).
void prune_watch(InboundWatch& watch, const Clock& clock = SystemClock::instance());
// Records a forwarded message's key once.
void remember_guid(InboundWatch& watch, std::string_view key,
                   const Clock& clock = SystemClock::instance());
// Adds a phone, or moves a known one's `seen_at` to now in place.
void upsert_watched_phone(InboundWatch& watch, std::string_view phone,
                          const Clock& clock = SystemClock::instance());
// Normalises the phone and adds it to the file in one load-change-save that no other write of
// the file can interleave with. A phone that does not normalise is ignored.
void remember_watched_phone(std::string_view raw_phone,
                            const Clock& clock = SystemClock::instance());

}  // namespace vessaro::relay
