/*
 * Keeps the catch-up scan's watched phones, forwarded-message keys and cursor in one JSON file. A
 * caller works on its own copy: load_watch reads it, remember_guid and upsert_watched_phone change
 * it in memory and prune it, and save_watch replaces the file whole. remember_watched_phone does
 * the full round itself and holds the file mutex from load to save. A failed read ends in an empty
 * watch and a failed write in a log line, so no caller has an error to handle.
 */
#include "relay/inbound/watch_file.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "phone.hpp"
#include "platform/data_dir.hpp"
#include "platform/durable_file.hpp"
#include "time_format.hpp"

namespace vessaro::relay {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kFileName = "inbound-watch.json";

// Both writers of the file (the outbound loop and the catch-up pass) go through this lock, so
// one write never lands in the middle of another's load-change-save.
std::mutex& file_mutex() {
  static std::mutex mutex;
  return mutex;
}

void warn(std::string_view message) {
  log_capture::direct_log("WARN", "inbound", message);
}

}  // namespace

// The record readers are found by argument-dependent lookup in the record's namespace.
json::ReadResult<WatchPhone> read_json(const nlohmann::json& value,
                                       std::type_identity<WatchPhone>) {
  return json::read_object<WatchPhone>(value, "struct WatchPhone",
                                       [](json::ObjectReader& r, WatchPhone& out) {
                                         out.phone = r.required<std::string>("phone");
                                         out.seen_at = r.required<std::string>("seen_at");
                                       });
}

json::ReadResult<InboundWatch> read_json(const nlohmann::json& value,
                                         std::type_identity<InboundWatch>) {
  return json::read_object<InboundWatch>(
      value, "struct InboundWatch", [](json::ObjectReader& r, InboundWatch& out) {
        // A missing key falls back to its default, so a document without "cursor" still loads,
        // with cursor 0.
        out.phones = r.with_default<std::vector<WatchPhone>>("phones", {});
        out.guids = r.with_default<std::vector<std::string>>("guids", {});
        out.cursor = r.with_default<std::uint64_t>("cursor", 0);
      });
}

std::string encode_watch(const InboundWatch& watch) {
  // The ordered type keeps keys as inserted; the plain JSON type would sort them, putting "cursor"
  // before "phones".
  ordered_json phones = ordered_json::array();
  for (const auto& entry : watch.phones) {
    ordered_json phone = ordered_json::object();
    phone["phone"] = entry.phone;
    phone["seen_at"] = entry.seen_at;
    phones.push_back(std::move(phone));
  }
  ordered_json document = ordered_json::object();
  document["phones"] = std::move(phones);
  document["guids"] = watch.guids;
  document["cursor"] = watch.cursor;
  // Invalid UTF-8 is replaced while dumping instead of raising an exception, so one bad byte in a
  // key does not stop the whole watch from being saved.
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<InboundWatch, std::string> decode_watch(std::string_view text) {
  return json::read_text<InboundWatch>(text);
}

std::optional<std::filesystem::path> watch_file_path() {
  auto dir = platform::data_dir(keychain::kApplicationId);
  if (!dir) {
    return std::nullopt;
  }
  return *dir / kFileName;
}

namespace {

// The caller must hold file_mutex(). It is not taken here because remember_watched_phone already
// holds it and a std::mutex cannot be locked twice by one thread.
void save_while_locked(const InboundWatch& watch) {
  auto path = watch_file_path();
  if (!path) {
    return;
  }
  // The file holds leads' phone numbers: its folder is its owner's alone.
  if (auto made = platform::make_private_dir(path->parent_path()); !made) {
    warn(fmt::format("Could not create watch dir: {}", made.error()));
    return;
  }
  std::string text;
  try {
    text = encode_watch(watch);
  } catch (const std::exception& e) {
    warn(fmt::format("Could not encode inbound watch: {}", e.what()));
    return;
  }
  if (auto written = platform::replace_file(*path, text); !written) {
    warn(fmt::format("Could not write inbound-watch.json: {}", written.error()));
  }
}

}  // namespace

// Takes no lock, so it can be called while file_mutex() is held.
InboundWatch load_watch() {
  auto path = watch_file_path();
  if (!path) {
    return {};
  }
  auto bytes = platform::read_whole_file(*path);
  // A missing file and a failed read both give an empty watch without a log line; only text that
  // was read but does not decode is warned about.
  if (!bytes) {
    return {};
  }
  auto watch = decode_watch(*bytes);
  if (!watch) {
    warn(fmt::format("inbound-watch.json unreadable ({}) — starting empty", watch.error()));
    return {};
  }
  return std::move(*watch);
}

void save_watch(const InboundWatch& watch) {
  std::lock_guard lock(file_mutex());
  save_while_locked(watch);
}

void prune_watch(InboundWatch& watch, const Clock& clock) {
  const auto cutoff = clock.system_now() - kWatchPhoneMaxAge;
  std::erase_if(watch.phones, [&](const WatchPhone& entry) {
    // An entry must be strictly newer than the cutoff: one seen exactly 604800 seconds ago goes,
    // and so does one whose time does not parse.
    auto seen = time_format::parse_rfc3339(entry.seen_at);
    return !seen || !(*seen > cutoff);
  });
  if (watch.phones.size() > kMaxWatchedPhones) {
    // The texts, not the instants, are compared: stored times all share one form, so the
    // greatest text is the most recent.
    std::stable_sort(
        watch.phones.begin(), watch.phones.end(),
        [](const WatchPhone& a, const WatchPhone& b) { return a.seen_at > b.seen_at; });
    watch.phones.resize(kMaxWatchedPhones);
  }
  // Keys are appended, so the oldest stand in front: with 2003 keys the first 3 are erased.
  if (watch.guids.size() > kMaxWatchKeys) {
    watch.guids.erase(
        watch.guids.begin(),
        watch.guids.begin() + static_cast<std::ptrdiff_t>(watch.guids.size() - kMaxWatchKeys));
  }
}

// A key already present keeps its place, so seeing it again does not protect it from being dropped
// as one of the oldest.
void remember_guid(InboundWatch& watch, std::string_view key, const Clock& clock) {
  if (key.empty() || std::ranges::find(watch.guids, key) != watch.guids.end()) {
    return;
  }
  watch.guids.emplace_back(key);
  prune_watch(watch, clock);
}

void upsert_watched_phone(InboundWatch& watch, std::string_view phone, const Clock& clock) {
  auto now = time_format::to_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now()));
  // Phones are compared as exact text, so the caller must pass the normalised form; another
  // spelling of the same number would become a second entry.
  auto known = std::ranges::find(watch.phones, phone, &WatchPhone::phone);
  if (known != watch.phones.end()) {
    known->seen_at = std::move(now);
  } else {
    watch.phones.push_back(WatchPhone{std::string(phone), std::move(now)});
  }
  prune_watch(watch, clock);
}

void remember_watched_phone(std::string_view raw_phone, const Clock& clock) {
  auto phone = phone::normalise_to_e164(raw_phone);
  if (!phone || phone->empty()) {
    return;
  }
  // Taken before the load: two calls that both loaded the old file would otherwise each save their
  // own phone, and the second save would lose the first.
  std::lock_guard lock(file_mutex());
  auto watch = load_watch();
  upsert_watched_phone(watch, *phone, clock);
  save_while_locked(watch);
}

}  // namespace vessaro::relay
