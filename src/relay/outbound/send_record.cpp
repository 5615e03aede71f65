#include "relay/outbound/send_record.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr std::string_view kTarget = "relay";

void log(std::string_view level, std::string_view message) {
  log_capture::direct_log(level, kTarget, message);
}

std::optional<Clock::system_time> parse_time(const std::string& text) {
  auto instant = time_format::parse_rfc3339(text);
  if (!instant) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<Clock::system_time::duration>(*instant);
}

// The members as the JSON file holds them; times and the hash stay text until the whole file reads.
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

namespace {

// Times are kept as nanoseconds since the epoch, the hash as the signed integer of its bits.
std::int64_t stored(Clock::system_time time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

Clock::system_time time_of(std::int64_t nanoseconds) {
  return Clock::system_time{std::chrono::duration_cast<Clock::system_time::duration>(
      std::chrono::nanoseconds{nanoseconds})};
}

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS sends (
  seq INTEGER PRIMARY KEY,
  message_id TEXT NOT NULL UNIQUE,
  chat_guid TEXT NOT NULL,
  text_hash INTEGER NOT NULL,
  temp_guid TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  attachments INTEGER NOT NULL,
  status TEXT,
  error TEXT,
  bb_message_guid TEXT,
  actual_service TEXT,
  acked_at INTEGER
);
CREATE INDEX IF NOT EXISTS sends_unsettled ON sends (seq) WHERE status IS NULL;
CREATE INDEX IF NOT EXISTS sends_by_copy ON sends (bb_message_guid)
  WHERE bb_message_guid IS NOT NULL;
CREATE INDEX IF NOT EXISTS sends_by_text ON sends (chat_guid, text_hash, started_at);
CREATE INDEX IF NOT EXISTS sends_by_temp_guid ON sends (temp_guid);
CREATE INDEX IF NOT EXISTS sends_acked ON sends (acked_at) WHERE acked_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS sends_unacked ON sends (started_at)
  WHERE status IS NOT NULL AND acked_at IS NULL;
CREATE TABLE IF NOT EXISTS lost_record (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  lookup_from INTEGER NOT NULL,
  lookup_until INTEGER NOT NULL
);
)";

constexpr std::string_view kColumns =
    "message_id, chat_guid, text_hash, temp_guid, started_at, attachments, status, error, "
    "bb_message_guid, actual_service, acked_at";

// Expired entries go a bounded number at a time, so that no step pays for a backlog; each step
// removes more than it adds.
constexpr int kPruneBatch = 8;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// An SQLite failure with the database's own words; `unreadable` when the file itself is at fault
// (not a database, corrupt, another schema) rather than the disk or the folder.
struct Failure {
  std::string text;
  bool unreadable = false;
};

bool unreadable_code(int code) {
  switch (code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_ERROR:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

Failure failure_of(sqlite3* db, int code) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (const int system = db != nullptr ? sqlite3_system_errno(db) : 0; system != 0) {
    text += fmt::format(" ({})", std::system_category().message(system));
  }
  return Failure{std::move(text), unreadable_code(code)};
}

// One use of a prepared statement: bound, stepped, reset when it goes.
class Use {
 public:
  Use(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Use& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Use& bind(int index, const std::optional<std::string>& text) {
    if (text) {
      return bind(index, std::string_view(*text));
    }
    sqlite3_bind_null(statement_, index);
    return *this;
  }
  Use& bind(int index, std::int64_t number) {
    sqlite3_bind_int64(statement_, index, number);
    return *this;
  }
  Use& bind(int index, std::optional<std::int64_t> number) {
    if (number) {
      return bind(index, *number);
    }
    sqlite3_bind_null(statement_, index);
    return *this;
  }

  // True while there is a row; a failure ends the rows and is kept.
  bool row() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) {
      return true;
    }
    if (code != SQLITE_DONE) {
      failure_ = failure_of(db_, code);
    }
    return false;
  }
  std::expected<void, std::string> run() {
    while (row()) {
    }
    if (failure_) {
      return std::unexpected(failure_->text);
    }
    return {};
  }
  const std::optional<Failure>& failure() const { return failure_; }

  bool null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(bytes),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  std::optional<std::string> optional_text(int column) const {
    return null(column) ? std::nullopt : std::optional<std::string>(text(column));
  }

  // The columns of `kColumns`, from `first` on.
  RecordedSend send(int first = 0) const {
    RecordedSend send;
    send.message_id = text(first);
    send.chat_guid = text(first + 1);
    send.text_hash = static_cast<std::uint64_t>(integer(first + 2));
    send.temp_guid = text(first + 3);
    send.started_at = time_of(integer(first + 4));
    send.attachments = static_cast<std::size_t>(integer(first + 5));
    if (!null(first + 6)) {
      send.outcome = RecordedOutcome{text(first + 6), optional_text(first + 7),
                                     optional_text(first + 8), optional_text(first + 9)};
    }
    if (!null(first + 10)) {
      send.acked_at = time_of(integer(first + 10));
    }
    return send;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
  std::optional<Failure> failure_;
};

// The unreadable file under a name of its own beside it, never over another file.
std::expected<std::filesystem::path, std::string> rename_aside(const std::filesystem::path& path,
                                                               std::string_view why,
                                                               Clock::system_time now) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto aside = path;
    aside += attempt == 0 ? fmt::format(".{}-{}", why, stamp.count())
                          : fmt::format(".{}-{}-{}", why, stamp.count(), attempt);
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

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  auto named = path;
  named += suffix;
  return named;
}

// Creates the database file with mode 0600 (SQLite gives its journal files the same mode) and
// flushes the folder, so the file's name lasts as its first commit does.
std::expected<void, Failure> create_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        return std::unexpected(
            Failure{S_ISDIR(status.st_mode) ? "Is a directory" : "not a file", true});
      }
      return {};
    }
    return std::unexpected(Failure{std::system_category().message(error), false});
  }
  ::close(fd);
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

struct SendRecord::Store {
  Database db;
  Statement begin_transaction;
  Statement commit;
  Statement rollback;
  Statement find;
  Statement insert;
  Statement insert_if_new;
  Statement outcome_of;
  Statement set_outcome;
  Statement set_acked;
  Statement set_late_copy;
  Statement by_temp_guid;
  Statement unsettled;
  Statement with_copy;
  Statement of_text;
  Statement prune_acked;
  Statement prune_unacked;
  Statement lost_window;
  Statement set_lost_window;
  Statement end_lost_window;

  Use use(const Statement& statement) const { return Use(db.get(), statement.get()); }

  std::expected<void, Failure> exec(std::string_view sql) const {
    const std::string text(sql);
    if (const int code = sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, nullptr);
        code != SQLITE_OK) {
      return std::unexpected(failure_of(db.get(), code));
    }
    return {};
  }

  std::expected<Statement, Failure> prepare(std::string_view sql) const {
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK) {
      return std::unexpected(failure_of(db.get(), code));
    }
    return Statement(statement);
  }
};

namespace {

// Opens and checks the database at `name` (":memory:" for none); an unreadable file or one of
// another schema gives a failure marked unreadable.
std::expected<void, Failure> open_database(SendRecord::Store& store, const std::string& name,
                                           std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(name.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  store.db.reset(raw);
  if (opened != SQLITE_OK) {
    auto failure = failure_of(raw, opened);
    failure.unreadable = false;
    return std::unexpected(failure);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  for (const auto* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = OFF"}) {
    if (auto done = store.exec(pragma); !done) {
      return done;
    }
  }
  {
    // The lighter of SQLite's two checks: every page and record readable, without matching each
    // index against its table (a fifth of the time at 100,000 entries).
    auto check = store.prepare("PRAGMA quick_check");
    if (!check) {
      return std::unexpected(check.error());
    }
    Use use(raw, check->get());
    std::string verdict;
    while (use.row()) {
      if (verdict.empty()) {
        verdict = use.text(0);
      }
    }
    if (use.failure()) {
      return std::unexpected(*use.failure());
    }
    if (verdict != "ok") {
      return std::unexpected(Failure{"integrity check: " + verdict, true});
    }
  }
  if (auto done = store.exec(kSchema); !done) {
    return done;
  }
  const std::string columns(kColumns);
  const std::pair<Statement*, std::string> statements[] = {
      {&store.begin_transaction, "BEGIN IMMEDIATE"},
      {&store.commit, "COMMIT"},
      {&store.rollback, "ROLLBACK"},
      {&store.find, "SELECT " + columns + " FROM sends WHERE message_id = ?1"},
      {&store.insert, "INSERT OR REPLACE INTO sends (" + columns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
      {&store.insert_if_new, "INSERT OR IGNORE INTO sends (" + columns +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
      {&store.outcome_of,
       "SELECT status, error, bb_message_guid, actual_service FROM sends WHERE message_id = ?1"},
      {&store.set_outcome,
       "UPDATE sends SET status = ?2, error = ?3, bb_message_guid = ?4, actual_service = ?5 "
       "WHERE message_id = ?1"},
      {&store.set_acked,
       "UPDATE sends SET acked_at = ?2 WHERE message_id = ?1 AND status IS NOT NULL"},
      {&store.set_late_copy,
       "UPDATE sends SET bb_message_guid = ?2 WHERE message_id = ?1 AND status IS NOT NULL AND "
       "bb_message_guid IS NULL"},
      {&store.by_temp_guid,
       "SELECT " + columns + " FROM sends WHERE temp_guid = ?1 AND temp_guid != '' ORDER BY seq"},
      {&store.unsettled, "SELECT " + columns + " FROM sends WHERE status IS NULL ORDER BY seq"},
      {&store.with_copy, "SELECT " + columns +
                             " FROM sends WHERE bb_message_guid = ?1 AND status IS NOT NULL "
                             "ORDER BY seq"},
      {&store.of_text, "SELECT " + columns +
                           " FROM sends WHERE chat_guid = ?1 AND text_hash = ?2 AND "
                           "started_at >= ?3 ORDER BY seq"},
      {&store.prune_acked,
       "DELETE FROM sends WHERE seq IN (SELECT seq FROM sends WHERE acked_at IS NOT NULL AND "
       "acked_at <= ?1 AND status IS NOT NULL ORDER BY acked_at LIMIT ?2)"},
      {&store.prune_unacked,
       "DELETE FROM sends WHERE seq IN (SELECT seq FROM sends WHERE status IS NOT NULL AND "
       "acked_at IS NULL AND started_at <= ?1 ORDER BY started_at LIMIT ?2)"},
      {&store.lost_window, "SELECT lookup_from, lookup_until FROM lost_record WHERE id = 1"},
      {&store.set_lost_window,
       "INSERT OR REPLACE INTO lost_record (id, lookup_from, lookup_until) VALUES (1, ?1, ?2)"},
      {&store.end_lost_window, "DELETE FROM lost_record"},
  };
  for (const auto& [slot, sql] : statements) {
    auto prepared = store.prepare(sql);
    if (!prepared) {
      return std::unexpected(prepared.error());
    }
    *slot = std::move(*prepared);
  }
  return {};
}

std::expected<void, std::string> insert_send(const SendRecord::Store& store,
                                             const Statement& statement, const RecordedSend& send) {
  auto use = store.use(statement);
  use.bind(1, send.message_id)
      .bind(2, send.chat_guid)
      .bind(3, static_cast<std::int64_t>(send.text_hash))
      .bind(4, send.temp_guid)
      .bind(5, stored(send.started_at))
      .bind(6, static_cast<std::int64_t>(send.attachments));
  if (send.outcome) {
    use.bind(7, send.outcome->status)
        .bind(8, send.outcome->error)
        .bind(9, send.outcome->bb_message_guid)
        .bind(10, send.outcome->actual_service);
  }
  if (send.acked_at) {
    use.bind(11, stored(*send.acked_at));
  }
  return use.run();
}

}  // namespace

SendRecord::SendRecord(std::optional<std::filesystem::path> path, const Clock& clock,
                       SendRecordSettings settings)
    : path_(std::move(path)), clock_(clock), settings_(settings) {}

SendRecord::~SendRecord() = default;

std::shared_ptr<SendRecord> SendRecord::open(std::optional<std::filesystem::path> path,
                                             const Clock& clock, SendRecordSettings settings) {
  auto record = std::make_shared<SendRecord>(std::move(path), clock, settings);
  std::lock_guard lock(record->mutex_);
  record->connect();
  return record;
}

bool SendRecord::connect() const {
  if (store_) {
    return true;
  }
  if (!path_) {
    auto store = std::make_unique<Store>();
    if (auto opened = open_database(*store, ":memory:", settings_.busy_timeout); !opened) {
      note_write(std::unexpected(opened.error().text));
      return false;
    }
    store_ = std::move(store);
    return true;
  }
  auto opened = open_store(*path_);
  note_write(opened);
  return opened.has_value();
}

std::expected<void, std::string> SendRecord::open_store(std::filesystem::path path) const {
  if (auto made = platform::make_private_dir(path.parent_path()); !made) {
    return std::unexpected(fmt::format("its folder cannot be made: {}", made.error()));
  }
  auto store = std::make_unique<Store>();
  auto opened = create_file(path);
  if (opened) {
    opened = open_database(*store, path.string(), settings_.busy_timeout);
  }
  if (!opened) {
    if (!opened.error().unreadable) {
      return std::unexpected(opened.error().text);
    }
    store = std::make_unique<Store>();
    const auto lost = start_lost_record(path, kSendRecordFileName, opened.error().text);
    if (lost == LostFile::WindowNotKept) {
      return std::unexpected(opened.error().text);
    }
    if (lost == LostFile::SetAside) {
      opened = create_file(path);
      if (opened) {
        opened = open_database(*store, path.string(), settings_.busy_timeout);
      }
    } else {
      // A new database there would destroy the unreadable one.
      path_.reset();
      opened = open_database(*store, ":memory:", settings_.busy_timeout);
    }
    if (!opened) {
      return std::unexpected(opened.error().text);
    }
  }
  store_ = std::move(store);
  {
    auto use = store_->use(store_->lost_window);
    if (use.row()) {
      lookup_from_ = time_of(use.integer(0));
      lookup_until_ = time_of(use.integer(1));
    }
  }
  read_lost_window_file();
  if (auto imported = import_json(); !imported) {
    store_.reset();
    return imported;
  }
  return {};
}

namespace {

std::string rfc3339(Clock::system_time time) {
  return time_format::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
}

void flush_folder(const std::filesystem::path& folder) {
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void SendRecord::read_lost_window_file() const {
  if (!path_) {
    return;
  }
  auto bytes = platform::read_whole_file(path_->parent_path() / kLostWindowFileName);
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
    return;
  }
  const auto now = clock_.system_now();
  auto read = bytes ? decode_send_record(*bytes)
                    : std::expected<DecodedSendRecord, std::string>(std::unexpected(""));
  auto from = now - settings_.lost_record_lookup;
  auto until = now + settings_.lost_record_lookup;
  if (read && read->lookup_until) {
    until = *read->lookup_until;
    from = read->lookup_from.value_or(until - 2 * settings_.lost_record_lookup);
  }
  if (now >= until) {
    return;
  }
  lookup_from_ = lookup_from_ ? std::min(*lookup_from_, from) : from;
  lookup_until_ = lookup_until_ ? std::max(*lookup_until_, until) : until;
}

// Which sends were under way is lost: look for each offered message in its chat for a while
// instead of trusting that nothing went out.
SendRecord::LostFile SendRecord::start_lost_record(const std::filesystem::path& lost,
                                                   std::string_view name,
                                                   const std::string& problem) const {
  const auto now = clock_.system_now();
  // The sends under way when the file was last written went out after that write; the machine
  // may have been off for long since.
  auto written = last_written(lost).value_or(now);
  if (auto wal = last_written(with_suffix(lost, "-wal"))) {
    written = std::max(written, *wal);
  }
  const auto from = std::min(written, now) - settings_.lost_record_lookup;
  lookup_from_ = lookup_from_ ? std::min(*lookup_from_, from) : from;
  lookup_until_ = now + settings_.lost_record_lookup;
  const auto window = settings_.lost_record_lookup.count();
  if (path_) {
    // The file that says a look is due is set aside only once the look is durable elsewhere.
    nlohmann::ordered_json kept{{"sends", nlohmann::json::array()},
                                {"lookup_from", rfc3339(*lookup_from_)},
                                {"lookup_until", rfc3339(*lookup_until_)}};
    if (auto written =
            platform::replace_file(path_->parent_path() / kLostWindowFileName, kept.dump());
        !written) {
      if (!lost_window_unkept_) {
        log("ERROR", fmt::format("{} unreadable ({}) and the look for its sends cannot be noted "
                                 "({}) — it stays in place and no message is sent until it can",
                                 name, problem, written.error()));
      }
      lost_window_unkept_ = true;
      return LostFile::WindowNotKept;
    }
    lost_window_unkept_ = false;
  }
  auto aside = rename_aside(lost, "unreadable", now);
  if (!aside) {
    log("ERROR", fmt::format("{} unreadable ({}) and could not be kept aside ({}) — the record is "
                             "kept in memory only; for {}s every offered message is first looked "
                             "for in its chat",
                             name, problem, aside.error(), window));
    return LostFile::NotMoved;
  }
  // The database's journals go with it, under the names SQLite looks for beside it.
  for (const auto* journal : {"-wal", "-shm"}) {
    const auto from_name = with_suffix(lost, journal);
    const auto to_name = with_suffix(*aside, journal);
    ::renameat2(AT_FDCWD, from_name.c_str(), AT_FDCWD, to_name.c_str(), RENAME_NOREPLACE);
  }
  log("ERROR", fmt::format("{} unreadable ({}) — kept as {} and a new record started; for {}s "
                           "every offered message is first looked for in its chat",
                           name, problem, aside->filename().string(), window));
  return LostFile::SetAside;
}

// The JSON file of an earlier build, once, and the lost-record window, in one transaction.
std::expected<void, std::string> SendRecord::import_json() const {
  std::optional<std::filesystem::path> json;
  std::optional<DecodedSendRecord> decoded;
  if (path_) {
    json = path_->parent_path() / kJsonSendRecordFileName;
    auto bytes = platform::read_whole_file(*json);
    if (bytes || bytes.error() != std::errc::no_such_file_or_directory) {
      auto read = bytes ? decode_send_record(*bytes)
                        : std::expected<DecodedSendRecord, std::string>(
                              std::unexpected(bytes.error().message()));
      if (read) {
        decoded = std::move(*read);
      } else if (start_lost_record(*json, kJsonSendRecordFileName, read.error()) ==
                 LostFile::WindowNotKept) {
        // Its entries are lost, the database's are not; the window covers what the file held.
        return std::unexpected(std::string("the look for the sends of an unreadable ") +
                               std::string(kJsonSendRecordFileName) + " cannot be noted");
      }
    }
  }
  const auto now = clock_.system_now();
  if (decoded && decoded->lookup_until && now < *decoded->lookup_until) {
    const auto from =
        decoded->lookup_from.value_or(*decoded->lookup_until - 2 * settings_.lost_record_lookup);
    lookup_from_ = lookup_from_ ? std::min(*lookup_from_, from) : from;
    lookup_until_ =
        lookup_until_ ? std::max(*lookup_until_, *decoded->lookup_until) : *decoded->lookup_until;
  }
  if (!decoded && !lookup_until_) {
    return {};
  }
  auto written = write([&]() -> std::expected<void, std::string> {
    if (decoded) {
      for (const auto& send : decoded->sends) {
        if (auto inserted = insert_send(*store_, store_->insert_if_new, send); !inserted) {
          return inserted;
        }
      }
    }
    if (lookup_until_) {
      return store_->use(store_->set_lost_window)
          .bind(1, stored(lookup_from_.value_or(*lookup_until_ - 2 * settings_.lost_record_lookup)))
          .bind(2, stored(*lookup_until_))
          .run();
    }
    return {};
  });
  if (!written) {
    return written;
  }
  if (path_ && lookup_until_) {
    // The window is in the database now.
    const auto kept = path_->parent_path() / kLostWindowFileName;
    if (::unlink(kept.c_str()) == 0) {
      flush_folder(kept.parent_path());
    }
  }
  if (!decoded) {
    return {};
  }
  auto aside = rename_aside(*json, "imported", now);
  if (!aside) {
    // Imported again at the next start; an entry already there is left as it is.
    log("ERROR", fmt::format("{} imported into {} but could not be renamed aside: {}",
                             kJsonSendRecordFileName, kSendRecordFileName, aside.error()));
    return {};
  }
  log("INFO",
      fmt::format("Imported {} send(s) from {} into {} — kept as {}", decoded->sends.size(),
                  kJsonSendRecordFileName, kSendRecordFileName, aside->filename().string()));
  return {};
}

template <typename Change>
std::expected<void, std::string> SendRecord::write(Change&& change) const {
  if (auto begun = store_->use(store_->begin_transaction).run(); !begun) {
    return begun;
  }
  auto changed = change();
  if (changed) {
    changed = store_->use(store_->commit).run();
  }
  if (!changed) {
    // A failed commit may have ended the transaction already.
    if (sqlite3_get_autocommit(store_->db.get()) == 0) {
      (void)store_->use(store_->rollback).run();
    }
  }
  return changed;
}

void SendRecord::note_write(const std::expected<void, std::string>& written) const {
  const auto folder = path_ ? path_->parent_path().string() : std::string("memory");
  if (!written) {
    if (!write_failure_) {
      log("ERROR", fmt::format("The record of sends in {} cannot be written: {} — no message is "
                               "sent until it can",
                               folder, written.error()));
    }
    write_failure_ = written.error();
    return;
  }
  if (write_failure_) {
    log("INFO",
        fmt::format("The record of sends in {} can be written again — sending resumes", folder));
    write_failure_.reset();
  }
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

std::optional<RecordedSend> SendRecord::find(std::string_view message_id) const {
  std::lock_guard lock(mutex_);
  if (!connect()) {
    return std::nullopt;
  }
  auto use = store_->use(store_->find);
  use.bind(1, message_id);
  if (!use.row()) {
    return std::nullopt;
  }
  auto send = use.send();
  if (expired(send, clock_.system_now())) {
    return std::nullopt;
  }
  return send;
}

std::vector<RecordedSend> SendRecord::unsettled() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedSend> open;
  if (!connect()) {
    return open;
  }
  auto use = store_->use(store_->unsettled);
  while (use.row()) {
    auto send = use.send();
    // Settled in this run already: its outcome waits in memory to be written.
    if (std::ranges::none_of(unwritten_,
                             [&](const auto& kept) { return kept.first == send.message_id; })) {
      open.push_back(std::move(send));
    }
  }
  return open;
}

std::expected<void, VessaroError> SendRecord::begin(RecordedSend send) {
  std::lock_guard lock(mutex_);
  const bool was_open = store_ != nullptr;
  if (!connect()) {
    return std::unexpected(VessaroError::other(
        fmt::format("the record of sends cannot be written: {}", write_failure_.value_or(""))));
  }
  if (!was_open) {
    // Opened only now: what the caller looked up before may not have come from it.
    return std::unexpected(VessaroError::other("the record of sends was opened only now"));
  }
  const auto now = clock_.system_now();
  auto written = write([&]() -> std::expected<void, std::string> {
    for (const auto* prune : {&store_->prune_acked, &store_->prune_unacked}) {
      const auto cut = prune == &store_->prune_acked ? now - settings_.settled_retention
                                                     : now - settings_.unacknowledged_retention;
      if (auto pruned =
              store_->use(*prune).bind(1, stored(cut)).bind(2, std::int64_t{kPruneBatch}).run();
          !pruned) {
        return pruned;
      }
    }
    if (lookup_until_ && now >= *lookup_until_) {
      if (auto ended = store_->use(store_->end_lost_window).run(); !ended) {
        return ended;
      }
    }
    return insert_send(*store_, store_->insert, send);
  });
  note_write(written);
  if (!written) {
    return std::unexpected(VessaroError::other(
        fmt::format("the record of sends cannot be written: {}", written.error())));
  }
  if (lookup_until_ && now >= *lookup_until_) {
    lookup_until_.reset();
    lookup_from_.reset();
  }
  return {};
}

std::expected<std::optional<RecordedOutcome>, VessaroError> SendRecord::settle(
    std::string_view message_id, RecordedOutcome outcome, IfUnwritten if_unwritten) {
  std::lock_guard lock(mutex_);
  const auto forget = [&] {
    std::erase_if(unwritten_, [&](const auto& kept) { return kept.first == message_id; });
  };
  const auto unwritable =
      [&](std::string why) -> std::expected<std::optional<RecordedOutcome>, VessaroError> {
    forget();
    if (if_unwritten == IfUnwritten::Keep) {
      unwritten_.emplace_back(std::string(message_id), std::move(outcome));
    }
    return std::unexpected(
        VessaroError::other(fmt::format("the record of sends cannot be written: {}", why)));
  };
  if (!connect()) {
    return unwritable(write_failure_.value_or(""));
  }
  {
    auto use = store_->use(store_->outcome_of);
    use.bind(1, message_id);
    if (!use.row()) {
      if (use.failure()) {
        return unwritable(use.failure()->text);
      }
      forget();
      return std::nullopt;
    }
    if (!use.null(0) && use.text(0) == "sent") {
      forget();
      return RecordedOutcome{use.text(0), use.optional_text(1), use.optional_text(2),
                             use.optional_text(3)};
    }
  }
  // Only this process writes the database, and only under the lock: what was read holds.
  auto written = write([&] {
    return store_->use(store_->set_outcome)
        .bind(1, message_id)
        .bind(2, outcome.status)
        .bind(3, outcome.error)
        .bind(4, outcome.bb_message_guid)
        .bind(5, outcome.actual_service)
        .run();
  });
  note_write(written);
  if (!written) {
    return unwritable(written.error());
  }
  forget();
  return outcome;
}

std::vector<std::pair<std::string, RecordedOutcome>> SendRecord::unwritten() const {
  std::lock_guard lock(mutex_);
  return unwritten_;
}

std::optional<RecordedSend> SendRecord::find_by_temp_guid(std::string_view temp_guid) const {
  std::lock_guard lock(mutex_);
  if (temp_guid.empty() || !connect()) {
    return std::nullopt;
  }
  const auto now = clock_.system_now();
  auto use = store_->use(store_->by_temp_guid);
  use.bind(1, temp_guid);
  while (use.row()) {
    if (auto send = use.send(); !expired(send, now)) {
      return send;
    }
  }
  return std::nullopt;
}

bool SendRecord::note_late_copy(std::string_view message_id, std::string_view bb_guid) {
  std::lock_guard lock(mutex_);
  if (!connect()) {
    return false;
  }
  auto written = write([&]() -> std::expected<void, std::string> {
    return store_->use(store_->set_late_copy).bind(1, message_id).bind(2, bb_guid).run();
  });
  note_write(written);
  return written.has_value();
}

std::optional<std::string> SendRecord::message_with_copy(std::string_view bb_guid) const {
  std::lock_guard lock(mutex_);
  if (!connect()) {
    return std::nullopt;
  }
  const auto now = clock_.system_now();
  auto use = store_->use(store_->with_copy);
  use.bind(1, bb_guid);
  while (use.row()) {
    if (auto send = use.send(); !expired(send, now)) {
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
  if (!connect()) {
    return found;
  }
  const auto now = clock_.system_now();
  auto use = store_->use(store_->of_text);
  use.bind(1, chat_guid).bind(2, static_cast<std::int64_t>(text_hash)).bind(3, stored(since));
  while (use.row()) {
    if (auto send = use.send(); !expired(send, now)) {
      found.push_back(std::move(send));
    }
  }
  return found;
}

void SendRecord::ack_accepted(std::string_view message_id) {
  std::lock_guard lock(mutex_);
  if (!connect()) {
    return;
  }
  const auto now = clock_.system_now();
  auto written = write([&]() -> std::expected<void, std::string> {
    return store_->use(store_->set_acked).bind(1, message_id).bind(2, stored(now)).run();
  });
  note_write(written);
}

std::optional<Clock::system_time> SendRecord::lost_record_lookup_since() const {
  std::lock_guard lock(mutex_);
  const auto now = clock_.system_now();
  if (!lookup_until_ || now >= *lookup_until_) {
    return std::nullopt;
  }
  return lookup_from_.value_or(now - settings_.lost_record_lookup);
}

std::optional<std::string> SendRecord::write_failure() const {
  std::lock_guard lock(mutex_);
  return write_failure_;
}

}  // namespace vessaro::relay
