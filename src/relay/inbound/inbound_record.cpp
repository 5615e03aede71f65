#include "relay/inbound/inbound_record.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "log_capture.hpp"
#include "relay/outbound/send_record.hpp"

namespace vessaro::relay {
namespace {

constexpr std::string_view kTarget = "inbound";

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS inbound_held (
  id INTEGER PRIMARY KEY,
  kept_at INTEGER NOT NULL,
  message TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS inbound_accepted (
  guid TEXT PRIMARY KEY,
  accepted_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS inbound_accepted_by_age ON inbound_accepted (accepted_at);
)";

std::int64_t stored(Clock::system_time time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

Clock::system_time time_of(std::int64_t nanoseconds) {
  return Clock::system_time{std::chrono::duration_cast<Clock::system_time::duration>(
      std::chrono::nanoseconds{nanoseconds})};
}

std::string message_text(const KeptInbound& kept) {
  nlohmann::json attachments = nlohmann::json::array();
  for (const auto& attachment : kept.message.attachments) {
    attachments.push_back({{"guid", attachment.guid},
                           {"mime_type", attachment.mime_type},
                           {"filename", attachment.filename},
                           {"media_category", attachment.media_category},
                           {"size_bytes", attachment.size_bytes}});
  }
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& path : kept.stored.storage_paths) {
    paths.push_back(path ? nlohmann::json(*path) : nlohmann::json(nullptr));
  }
  nlohmann::json text = {
      {"phone", kept.message.phone},
      {"body", kept.message.body},
      {"timestamp", kept.message.timestamp},
      {"bb_guid",
       kept.message.bb_guid ? nlohmann::json(*kept.message.bb_guid) : nlohmann::json(nullptr)},
      {"attachments", std::move(attachments)},
      {"storage_paths", std::move(paths)},
  };
  return json::to_compact_text(text);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// Our own text, read back; a row that does not read (written by another build) is left alone.
std::optional<KeptInbound> read_message(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::nullopt;
  }
  KeptInbound kept;
  auto phone = string_member(value, "phone");
  auto body = string_member(value, "body");
  auto timestamp = string_member(value, "timestamp");
  if (!phone || !body || !timestamp) {
    return std::nullopt;
  }
  kept.message.phone = std::move(*phone);
  kept.message.body = std::move(*body);
  kept.message.timestamp = std::move(*timestamp);
  kept.message.bb_guid = string_member(value, "bb_guid");
  if (auto found = value.find("attachments"); found != value.end() && found->is_array()) {
    for (const auto& entry : *found) {
      if (!entry.is_object()) {
        return std::nullopt;
      }
      webhook_server::IncomingAttachment attachment;
      attachment.guid = string_member(entry, "guid").value_or("");
      attachment.mime_type = string_member(entry, "mime_type").value_or("");
      attachment.filename = string_member(entry, "filename").value_or("");
      attachment.media_category = string_member(entry, "media_category").value_or("");
      if (auto size = entry.find("size_bytes"); size != entry.end() && size->is_number_integer()) {
        attachment.size_bytes = size->get<std::int64_t>();
      }
      kept.message.attachments.push_back(std::move(attachment));
    }
  }
  if (auto found = value.find("storage_paths"); found != value.end() && found->is_array()) {
    for (const auto& path : *found) {
      kept.stored.storage_paths.push_back(
          path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt);
    }
  }
  return kept;
}

}  // namespace

struct InboundRecord::Change {
  struct Insert {
    KeptInbound kept;
  };
  struct Media {
    std::uint64_t id;
    StoredMedia stored;
  };
  struct Remove {
    std::uint64_t id;
  };
  struct Accept {
    std::string guid;
    Clock::system_time at;
  };
  std::variant<Insert, Media, Remove, Accept> what;
  std::uint64_t number = 0;
};

struct InboundRecord::Store {
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db;

  std::optional<std::string> exec(const char* sql) const {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db.get());
      sqlite3_free(message);
      return text;
    }
    return std::nullopt;
  }

  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  // Prepared once, on first use: the writer runs the same few statements for every message.
  mutable std::map<const char*, std::unique_ptr<sqlite3_stmt, Finalizer>> prepared;

  // One statement with its bound values, run to its end.
  template <typename... Values>
  std::optional<std::string> run(const char* sql, const Values&... values) const {
    auto& slot = prepared[sql];
    if (!slot) {
      sqlite3_stmt* made = nullptr;
      if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &made, nullptr) !=
          SQLITE_OK) {
        return std::string(sqlite3_errmsg(db.get()));
      }
      slot.reset(made);
    }
    sqlite3_stmt* statement = slot.get();
    int index = 0;
    (bind(statement, ++index, values), ...);
    int code = SQLITE_ROW;
    while (code == SQLITE_ROW) {
      code = sqlite3_step(statement);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (code != SQLITE_DONE) {
      return std::string(sqlite3_errmsg(db.get()));
    }
    return std::nullopt;
  }

  static void bind(sqlite3_stmt* statement, int index, std::int64_t value) {
    sqlite3_bind_int64(statement, index, value);
  }
  static void bind(sqlite3_stmt* statement, int index, const std::string& value) {
    sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }
};

std::optional<std::filesystem::path> inbound_record_path() {
  return send_record_path();
}

InboundRecord::InboundRecord(std::optional<std::filesystem::path> path, const Clock& clock,
                             InboundRecordSettings settings)
    : path_(std::move(path)), clock_(clock), settings_(settings) {}

InboundRecord::~InboundRecord() {
  close();
}

std::shared_ptr<InboundRecord> InboundRecord::open(std::optional<std::filesystem::path> path,
                                                   const Clock& clock,
                                                   InboundRecordSettings settings) {
  auto record = std::make_shared<InboundRecord>(std::move(path), clock, settings);
  record->load();
  if (record->store_) {
    record->writer_running_ = true;
    record->writer_ = std::thread([raw = record.get()] { raw->writer(); });
  }
  return record;
}

void InboundRecord::load() {
  if (!path_) {
    return;
  }
  auto store = std::make_unique<Store>();
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(path_->c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  store->db.reset(raw);
  std::optional<std::string> problem;
  if (opened != SQLITE_OK) {
    problem = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened);
  }
  if (!problem) {
    // The record of sends writes the same file from its own connection.
    sqlite3_busy_timeout(raw, 5000);
    for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", kSchema}) {
      if ((problem = store->exec(sql))) {
        break;
      }
    }
  }
  if (problem) {
    log_capture::direct_log(
        "ERROR", kTarget,
        fmt::format("Inbound record {} cannot be opened ({}) — incoming messages are held in "
                    "memory only for this run",
                    path_->filename().string(), *problem));
    return;
  }
  const auto now = clock_.system_now();
  const auto forgotten = stored(now - settings_.accepted_guid_retention);
  store->run("DELETE FROM inbound_accepted WHERE accepted_at <= ?1", forgotten);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT guid, accepted_at FROM inbound_accepted", -1, &statement,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* guid = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      if (guid != nullptr) {
        accepted_.insert_or_assign(std::string(guid), time_of(sqlite3_column_int64(statement, 1)));
      }
    }
  }
  sqlite3_finalize(statement);
  statement = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT id, kept_at, message FROM inbound_held ORDER BY id", -1,
                         &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto id = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
      next_id_ = std::max(next_id_, id + 1);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
      auto kept = read_message(text != nullptr ? std::string_view(text) : std::string_view());
      if (!kept) {
        continue;
      }
      kept->id = id;
      kept->kept_at = time_of(sqlite3_column_int64(statement, 1));
      if (kept->message.bb_guid) {
        held_guids_.insert_or_assign(*kept->message.bb_guid, id);
        guid_of_held_.insert_or_assign(id, *kept->message.bb_guid);
      }
      leftovers_.push_back(std::move(*kept));
    }
  }
  sqlite3_finalize(statement);
  store_ = std::move(store);
}

void InboundRecord::queue_locked(Change change) {
  change.number = ++queued_through_;
  queued_.push_back(std::move(change));
  changed_.notify_one();
}

std::uint64_t InboundRecord::keep_locked(const webhook_server::IncomingSms& message) {
  const std::uint64_t id = next_id_++;
  if (message.bb_guid) {
    held_guids_.insert_or_assign(*message.bb_guid, id);
    guid_of_held_.insert_or_assign(id, *message.bb_guid);
  }
  if (store_ && !closing_) {
    KeptInbound kept{.id = id, .message = message, .kept_at = clock_.system_now(), .stored = {}};
    kept.message.arrived_at.reset();
    kept.message.record_id.reset();
    unwritten_inserts_.insert(id);
    queue_locked(Change{Change::Insert{std::move(kept)}});
  }
  return id;
}

std::uint64_t InboundRecord::keep(const webhook_server::IncomingSms& message) {
  std::lock_guard lock(mutex_);
  return keep_locked(message);
}

std::uint64_t InboundRecord::keep_once(const webhook_server::IncomingSms& message) {
  std::lock_guard lock(mutex_);
  if (message.bb_guid) {
    if (auto found = held_guids_.find(*message.bb_guid); found != held_guids_.end()) {
      return found->second;
    }
  }
  return keep_locked(message);
}

void InboundRecord::note_media(std::uint64_t id, const StoredMedia& media) {
  std::lock_guard lock(mutex_);
  if (!store_ || closing_) {
    return;
  }
  // Still queued: the insert carries it.
  for (auto& change : queued_) {
    if (auto* insert = std::get_if<Change::Insert>(&change.what); insert && insert->kept.id == id) {
      insert->kept.stored = media;
      return;
    }
  }
  queue_locked(Change{Change::Media{id, media}});
}

void InboundRecord::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto guid = guid_of_held_.find(id); guid != guid_of_held_.end()) {
    if (auto held = held_guids_.find(guid->second);
        held != held_guids_.end() && held->second == id) {
      held_guids_.erase(held);
    }
    guid_of_held_.erase(guid);
  }
  if (!store_ || closing_) {
    return;
  }
  if (unwritten_inserts_.erase(id) > 0) {
    // Taken and forgotten before the writer came to it: nothing of it reaches the disk.
    std::erase_if(queued_, [id](const Change& change) {
      if (const auto* insert = std::get_if<Change::Insert>(&change.what)) {
        return insert->kept.id == id;
      }
      if (const auto* media = std::get_if<Change::Media>(&change.what)) {
        return media->id == id;
      }
      return false;
    });
    written_.notify_all();
    return;
  }
  queue_locked(Change{Change::Remove{id}});
}

void InboundRecord::remember_accepted(std::string_view guid) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.system_now();
  accepted_.insert_or_assign(std::string(guid), now);
  // Now and then the memory sheds what the retention has passed, as the table does.
  if (++change_count_ % 1024 == 0) {
    std::erase_if(accepted_, [&](const auto& entry) {
      return now - entry.second >= settings_.accepted_guid_retention;
    });
  }
  if (store_ && !closing_) {
    queue_locked(Change{Change::Accept{std::string(guid), now}});
  }
}

bool InboundRecord::accepted(std::string_view guid) const {
  std::lock_guard lock(mutex_);
  auto found = accepted_.find(guid);
  return found != accepted_.end() &&
         clock_.system_now() - found->second < settings_.accepted_guid_retention;
}

std::vector<KeptInbound> InboundRecord::take_leftovers() {
  std::lock_guard lock(mutex_);
  return std::exchange(leftovers_, {});
}

void InboundRecord::flush() {
  std::unique_lock lock(mutex_);
  const auto target = queued_through_;
  written_.wait(lock, [&] {
    // A forgotten insert leaves a gap the writer never reports; what is queued is what counts.
    const bool nothing_before = std::none_of(queued_.begin(), queued_.end(),
                                             [&](const auto& c) { return c.number <= target; });
    return !writer_running_ || write_failure_ || (nothing_before && !writing_);
  });
}

void InboundRecord::close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) {
      return;
    }
    closing_ = true;
    changed_.notify_all();
  }
  if (writer_.joinable()) {
    writer_.join();
  }
}

std::size_t InboundRecord::unwritten() const {
  std::lock_guard lock(mutex_);
  return queued_.size() + (writing_ ? 1 : 0);
}

std::optional<std::string> InboundRecord::write_failure() const {
  std::lock_guard lock(mutex_);
  return write_failure_;
}

void InboundRecord::writer() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
    if (queued_.empty()) {
      break;
    }
    std::deque<Change> batch = std::exchange(queued_, {});
    for (const auto& change : batch) {
      if (const auto* insert = std::get_if<Change::Insert>(&change.what)) {
        unwritten_inserts_.erase(insert->kept.id);
      }
    }
    writing_ = true;
    lock.unlock();

    std::optional<std::string> problem = store_->exec("BEGIN IMMEDIATE");
    for (const auto& change : batch) {
      if (problem) {
        break;
      }
      problem = std::visit(
          [&](const auto& what) -> std::optional<std::string> {
            using T = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<T, Change::Insert>) {
              return store_->run(
                  "INSERT OR REPLACE INTO inbound_held (id, kept_at, message) VALUES (?1, ?2, ?3)",
                  static_cast<std::int64_t>(what.kept.id), stored(what.kept.kept_at),
                  message_text(what.kept));
            } else if constexpr (std::is_same_v<T, Change::Media>) {
              // The row's message is rewritten with the media the attempts stored.
              sqlite3_stmt* statement = nullptr;
              std::optional<std::string> failed;
              if (sqlite3_prepare_v2(store_->db.get(),
                                     "SELECT kept_at, message FROM inbound_held WHERE id = ?1", -1,
                                     &statement, nullptr) != SQLITE_OK) {
                return std::string(sqlite3_errmsg(store_->db.get()));
              }
              sqlite3_bind_int64(statement, 1, static_cast<std::int64_t>(what.id));
              std::optional<KeptInbound> kept;
              if (sqlite3_step(statement) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
                kept = read_message(text != nullptr ? std::string_view(text) : "");
              }
              sqlite3_finalize(statement);
              if (!kept) {
                return std::nullopt;
              }
              kept->stored = what.stored;
              return store_->run("UPDATE inbound_held SET message = ?2 WHERE id = ?1",
                                 static_cast<std::int64_t>(what.id), message_text(*kept));
            } else if constexpr (std::is_same_v<T, Change::Remove>) {
              return store_->run("DELETE FROM inbound_held WHERE id = ?1",
                                 static_cast<std::int64_t>(what.id));
            } else {
              return store_->run(
                  "INSERT OR REPLACE INTO inbound_accepted (guid, accepted_at) VALUES (?1, ?2)",
                  what.guid, stored(what.at));
            }
          },
          change.what);
    }
    if (!problem) {
      // A few expired GUIDs go with each write, so none of them pays for a backlog.
      problem = store_->run(
          "DELETE FROM inbound_accepted WHERE rowid IN (SELECT rowid FROM inbound_accepted "
          "WHERE accepted_at <= ?1 ORDER BY accepted_at LIMIT 8)",
          stored(clock_.system_now() - settings_.accepted_guid_retention));
    }
    if (!problem) {
      problem = store_->exec("COMMIT");
    }
    if (problem) {
      store_->exec("ROLLBACK");
    }

    lock.lock();
    writing_ = false;
    if (problem) {
      if (!write_failure_) {
        log_capture::direct_log(
            "ERROR", kTarget,
            fmt::format("Inbound record cannot be written ({}) — incoming messages are held in "
                        "memory until it can",
                        *problem));
      }
      write_failure_ = problem;
      // Put back in front, in order, and tried again a little later.
      for (auto change = batch.rbegin(); change != batch.rend(); ++change) {
        if (const auto* insert = std::get_if<Change::Insert>(&change->what)) {
          unwritten_inserts_.insert(insert->kept.id);
        }
        queued_.push_front(std::move(*change));
      }
      written_.notify_all();
      if (closing_) {
        break;
      }
      changed_.wait_for(lock, settings_.write_retry, [&] { return closing_; });
      continue;
    }
    if (write_failure_) {
      log_capture::direct_log("INFO", kTarget, "Inbound record written again");
      write_failure_.reset();
    }
    written_through_ = batch.back().number;
    written_.notify_all();
  }
  writer_running_ = false;
  written_.notify_all();
}

}  // namespace vessaro::relay
