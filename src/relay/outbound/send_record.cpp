#include "relay/outbound/send_record.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bluebubbles/matching.hpp"
#include "json/reader.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"
#include "platform/data_dir.hpp"
#include "platform/durable_file.hpp"
#include "relay/state.hpp"
#include "time_format.hpp"

namespace vessaro::relay {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTarget = "relay";

void log(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kTarget, message);
}

std::string stored_time(Clock::system_time time) {
  return time_format::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
}

std::optional<Clock::system_time> parse_time(const std::string& text) {
  auto instant = time_format::parse_rfc3339(text);
  if (!instant) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<Clock::system_time::duration>(*instant);
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The members as the file holds them; times and the hash stay text until the whole file reads.
struct StoredOutcome {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> bb_message_guid;
  std::optional<std::string> actual_service;
};

struct StoredSend {
  std::string message_id;
  std::string chat_guid;
  std::string text_hash;
  std::string temp_guid;
  std::string started_at;
  std::uint64_t attachments = 0;
  std::optional<StoredOutcome> outcome;
  std::optional<std::string> acked_at;
};

struct StoredRecord {
  std::vector<StoredSend> sends;
  std::optional<std::string> lookup_from;
  std::optional<std::string> lookup_until;
};

// Found by argument-dependent lookup, so they live beside the records.
json::ReadResult<StoredOutcome> read_json(const nlohmann::json& value,
                                          std::type_identity<StoredOutcome>) {
  return json::read_object<StoredOutcome>(
      value, "struct RecordedOutcome", [](json::ObjectReader& r, StoredOutcome& out) {
        out.status = r.required<std::string>("status");
        out.error = r.optional<std::string>("error");
        out.bb_message_guid = r.optional<std::string>("bb_message_guid");
        out.actual_service = r.optional<std::string>("actual_service");
      });
}

json::ReadResult<StoredSend> read_json(const nlohmann::json& value,
                                       std::type_identity<StoredSend>) {
  return json::read_object<StoredSend>(
      value, "struct RecordedSend", [](json::ObjectReader& r, StoredSend& out) {
        out.message_id = r.required<std::string>("message_id");
        out.chat_guid = r.required<std::string>("chat_guid");
        out.text_hash = r.required<std::string>("text_hash");
        out.temp_guid = r.required<std::string>("temp_guid");
        out.started_at = r.required<std::string>("started_at");
        out.attachments = r.with_default<std::uint64_t>("attachments", 0);
        out.outcome = r.optional<StoredOutcome>("outcome");
        out.acked_at = r.optional<std::string>("acked_at");
      });
}

json::ReadResult<StoredRecord> read_json(const nlohmann::json& value,
                                         std::type_identity<StoredRecord>) {
  return json::read_object<StoredRecord>(
      value, "struct SendRecord", [](json::ObjectReader& r, StoredRecord& out) {
        out.sends = r.with_default<std::vector<StoredSend>>("sends", {});
        out.lookup_from = r.optional<std::string>("lookup_from");
        out.lookup_until = r.optional<std::string>("lookup_until");
      });
}

}  // namespace

std::uint64_t sent_text_hash(std::string_view text) {
  return hash_body(bluebubbles::normalise_for_match(text));
}

std::optional<std::filesystem::path> send_record_path() {
  auto dir = platform::data_dir(keychain::kApplicationId);
  if (!dir) {
    return std::nullopt;
  }
  return *dir / kSendRecordFileName;
}

std::string encode_send_record(const std::vector<RecordedSend>& sends,
                               std::optional<Clock::system_time> lookup_from,
                               std::optional<Clock::system_time> lookup_until) {
  ordered_json list = ordered_json::array();
  for (const auto& send : sends) {
    ordered_json entry = ordered_json::object();
    entry["message_id"] = send.message_id;
    entry["chat_guid"] = send.chat_guid;
    entry["text_hash"] = fmt::format("{:016x}", send.text_hash);
    entry["temp_guid"] = send.temp_guid;
    entry["started_at"] = stored_time(send.started_at);
    entry["attachments"] = send.attachments;
    if (send.outcome) {
      ordered_json outcome = ordered_json::object();
      outcome["status"] = send.outcome->status;
      outcome["error"] = text_or_null(send.outcome->error);
      outcome["bb_message_guid"] = text_or_null(send.outcome->bb_message_guid);
      outcome["actual_service"] = text_or_null(send.outcome->actual_service);
      entry["outcome"] = std::move(outcome);
    } else {
      entry["outcome"] = nullptr;
    }
    entry["acked_at"] = send.acked_at ? ordered_json(stored_time(*send.acked_at)) : nullptr;
    list.push_back(std::move(entry));
  }
  ordered_json document = ordered_json::object();
  document["sends"] = std::move(list);
  document["lookup_from"] = lookup_from ? ordered_json(stored_time(*lookup_from)) : nullptr;
  document["lookup_until"] = lookup_until ? ordered_json(stored_time(*lookup_until)) : nullptr;
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<DecodedSendRecord, std::string> decode_send_record(std::string_view text) {
  auto stored = json::read_text<StoredRecord>(text);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  DecodedSendRecord decoded;
  for (std::size_t i = 0; i < stored->sends.size(); ++i) {
    auto& in = stored->sends[i];
    auto where = [&](std::string_view member) { return fmt::format("sends[{}].{}", i, member); };
    RecordedSend send;
    send.message_id = std::move(in.message_id);
    send.chat_guid = std::move(in.chat_guid);
    send.temp_guid = std::move(in.temp_guid);
    send.attachments = static_cast<std::size_t>(in.attachments);
    std::uint64_t hash = 0;
    const auto* end = in.text_hash.data() + in.text_hash.size();
    auto [at, error] = std::from_chars(in.text_hash.data(), end, hash, 16);
    if (in.text_hash.empty() || error != std::errc{} || at != end) {
      return std::unexpected(where("text_hash") + ": not a hexadecimal hash");
    }
    send.text_hash = hash;
    auto started = parse_time(in.started_at);
    if (!started) {
      return std::unexpected(where("started_at") + ": not an RFC 3339 time");
    }
    send.started_at = *started;
    if (in.acked_at) {
      auto acked = parse_time(*in.acked_at);
      if (!acked) {
        return std::unexpected(where("acked_at") + ": not an RFC 3339 time");
      }
      send.acked_at = *acked;
    }
    if (in.outcome) {
      send.outcome = RecordedOutcome{std::move(in.outcome->status), std::move(in.outcome->error),
                                     std::move(in.outcome->bb_message_guid),
                                     std::move(in.outcome->actual_service)};
    }
    decoded.sends.push_back(std::move(send));
  }
  for (auto [text, out, name] :
       {std::tuple{&stored->lookup_from, &decoded.lookup_from, "lookup_from"},
        std::tuple{&stored->lookup_until, &decoded.lookup_until, "lookup_until"}}) {
    if (*text) {
      auto time = parse_time(**text);
      if (!time) {
        return std::unexpected(std::string(name) + ": not an RFC 3339 time");
      }
      *out = *time;
    }
  }
  return decoded;
}

SendRecord::SendRecord(std::optional<std::filesystem::path> path, const Clock& clock,
                       SendRecordSettings settings)
    : path_(std::move(path)), clock_(clock), settings_(settings) {}

std::shared_ptr<SendRecord> SendRecord::open(std::optional<std::filesystem::path> path,
                                             const Clock& clock, SendRecordSettings settings) {
  auto record = std::make_shared<SendRecord>(std::move(path), clock, settings);
  record->load();
  return record;
}

namespace {

// The unreadable file under a name of its own beside it, never over another file.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path,
                                                             Clock::system_time now) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto aside = path;
    aside += attempt == 0 ? fmt::format(".unreadable-{}", stamp.count())
                          : fmt::format(".unreadable-{}-{}", stamp.count(), attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) {
      return std::unexpected(std::system_category().message(errno));
    }
  }
  return std::unexpected("no free name beside it");
}

std::optional<Clock::system_time> last_written(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return Clock::system_time{std::chrono::seconds{status.st_mtim.tv_sec} +
                            std::chrono::nanoseconds{status.st_mtim.tv_nsec}};
}

}  // namespace

void SendRecord::load() {
  if (!path_) {
    return;
  }
  auto bytes = platform::read_whole_file(*path_);
  std::string problem;
  if (bytes) {
    auto decoded = decode_send_record(*bytes);
    if (decoded) {
      sends_ = std::move(decoded->sends);
      lookup_from_ = decoded->lookup_from;
      lookup_until_ = decoded->lookup_until;
      return;
    }
    problem = std::move(decoded.error());
  } else if (bytes.error() == std::errc::no_such_file_or_directory) {
    return;
  } else {
    problem = bytes.error().message();
  }

  // Which sends were under way is lost: look for each offered message in its chat for a while
  // instead of trusting that nothing went out.
  const auto now = clock_.system_now();
  lookup_until_ = now + settings_.lost_record_lookup;
  // The sends under way when the file was last written went out after that write; the machine
  // may have been off for long since.
  lookup_from_ = std::min(last_written(*path_).value_or(now), now) - settings_.lost_record_lookup;
  const auto window = settings_.lost_record_lookup.count();
  auto aside = keep_aside(*path_, now);
  if (!aside) {
    log("ERROR", fmt::format("{} unreadable ({}) and could not be kept aside ({}) — the record is "
                             "kept in memory only; for {}s every offered message is first looked "
                             "for in its chat",
                             kSendRecordFileName, problem, aside.error(), window));
    // Writing there would destroy the unreadable file.
    path_.reset();
    return;
  }
  log("ERROR", fmt::format("{} unreadable ({}) — kept as {} and a new record started; for {}s "
                           "every offered message is first looked for in its chat",
                           kSendRecordFileName, problem, aside->filename().string(), window));
  save();
}

std::optional<RecordedSend> SendRecord::find(std::string_view message_id) const {
  std::lock_guard lock(mutex_);
  auto found = std::ranges::find(sends_, message_id, &RecordedSend::message_id);
  if (found == sends_.end() || expired(*found, clock_.system_now())) {
    return std::nullopt;
  }
  return *found;
}

std::vector<RecordedSend> SendRecord::unsettled() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedSend> open;
  for (const auto& send : sends_) {
    if (!send.outcome) {
      open.push_back(send);
    }
  }
  return open;
}

std::expected<void, VessaroError> SendRecord::begin(RecordedSend send) {
  std::lock_guard lock(mutex_);
  drop_expired(clock_.system_now());
  std::erase_if(sends_,
                [&](const RecordedSend& known) { return known.message_id == send.message_id; });
  sends_.push_back(std::move(send));
  save();
  return {};
}

std::optional<RecordedOutcome> SendRecord::settle(std::string_view message_id,
                                                  RecordedOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto found = std::ranges::find(sends_, message_id, &RecordedSend::message_id);
  if (found == sends_.end()) {
    return std::nullopt;
  }
  if (found->outcome && found->outcome->status == "sent") {
    return found->outcome;
  }
  found->outcome = std::move(outcome);
  save();
  return found->outcome;
}

std::optional<std::string> SendRecord::message_with_copy(std::string_view bb_guid) const {
  std::lock_guard lock(mutex_);
  for (const auto& send : sends_) {
    if (send.outcome && send.outcome->bb_message_guid == bb_guid) {
      return send.message_id;
    }
  }
  return std::nullopt;
}

std::vector<RecordedSend> SendRecord::sends_of_text(std::string_view chat_guid,
                                                    std::uint64_t text_hash,
                                                    Clock::system_time since) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedSend> found;
  for (const auto& send : sends_) {
    if (send.chat_guid == chat_guid && send.text_hash == text_hash && send.started_at >= since) {
      found.push_back(send);
    }
  }
  return found;
}

void SendRecord::ack_accepted(std::string_view message_id) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.system_now();
  auto found = std::ranges::find(sends_, message_id, &RecordedSend::message_id);
  if (found == sends_.end() || !found->outcome) {
    return;
  }
  found->acked_at = now;
  drop_expired(now);
  save();
}

std::optional<Clock::system_time> SendRecord::lost_record_lookup_since() const {
  std::lock_guard lock(mutex_);
  const auto now = clock_.system_now();
  if (!lookup_until_ || now >= *lookup_until_) {
    return std::nullopt;
  }
  return lookup_from_.value_or(now - settings_.lost_record_lookup);
}

bool SendRecord::expired(const RecordedSend& send, Clock::system_time now) const {
  if (!send.outcome) {
    return false;
  }
  if (send.acked_at) {
    return now - *send.acked_at >= settings_.settled_retention;
  }
  return now - send.started_at >= settings_.unacknowledged_retention;
}

void SendRecord::drop_expired(Clock::system_time now) {
  std::erase_if(sends_, [&](const RecordedSend& send) { return expired(send, now); });
  if (lookup_until_ && now >= *lookup_until_) {
    lookup_until_.reset();
    lookup_from_.reset();
  }
}

void SendRecord::save() const {
  if (!path_) {
    return;
  }
  std::error_code error;
  std::filesystem::create_directories(path_->parent_path(), error);
  if (error) {
    log("ERROR",
        fmt::format("Could not create the folder of {}: {}", kSendRecordFileName, error.message()));
    return;
  }
  if (auto written =
          platform::replace_file(*path_, encode_send_record(sends_, lookup_from_, lookup_until_));
      !written) {
    log("ERROR", fmt::format("Could not write {}: {}", kSendRecordFileName, written.error()));
  }
}

}  // namespace vessaro::relay
