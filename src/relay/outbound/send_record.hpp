#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "error.hpp"

namespace vessaro::relay {

// Beside "inbound-watch.json" in the application's data folder.
inline constexpr std::string_view kSendRecordFileName = "outbound-sends.sqlite3";
// Where earlier builds kept the record, one JSON file rewritten whole at every change; imported
// once into the database, then kept aside.
inline constexpr std::string_view kJsonSendRecordFileName = "outbound-sends.json";

// What became of a recorded send, as it is acknowledged to the cloud.
struct RecordedOutcome {
  std::string status;  // "sent", "uncertain" or "failed"
  std::optional<std::string> error;
  std::optional<std::string> bb_message_guid;
  std::optional<std::string> actual_service;

  friend bool operator==(const RecordedOutcome&, const RecordedOutcome&) = default;
};

// One message for which a `curl` run was started: from then on its request may have reached
// BlueBubbles, so the message is never handed to the sender again.
struct RecordedSend {
  std::string message_id;
  // The chat of the first `curl` run.
  std::string chat_guid;
  // `sent_text_hash` of the message's text.
  std::uint64_t text_hash = 0;
  // The temporary GUID of the first `curl` run.
  std::string temp_guid;
  // Wall time just before the first `curl` run: a copy created well before it is not this send's.
  Clock::system_time started_at;
  std::size_t attachments = 0;
  // Absent until the sender knew the outcome; absent after a restart means the process died
  // while the send was under way.
  std::optional<RecordedOutcome> outcome;
  // When the cloud accepted the acknowledgement of the outcome.
  std::optional<Clock::system_time> acked_at;

  friend bool operator==(const RecordedSend&, const RecordedSend&) = default;
};

struct SendRecordSettings {
  // An entry whose acknowledgement was accepted is kept this much longer: as long as the outbound
  // loop remembers the ids it sent, so a message offered again is treated the same in this run
  // and after a restart.
  std::chrono::seconds settled_retention{7200};
  // A settled entry whose acknowledgement never got through (the cloud may have taken it and lost
  // only its reply, and then never offers the message again) goes this long after its send began,
  // so the file does not grow for ever.
  std::chrono::seconds unacknowledged_retention{604800};
  // After the record was lost (unreadable file), for this long every offered message is first
  // looked for in its chat, among the copies created from this long before the lost file's last
  // write.
  std::chrono::seconds lost_record_lookup{7200};
  // How long a step waits for another program that holds the database (a backup, a viewer)
  // before it counts as a failed write.
  std::chrono::milliseconds busy_timeout{2000};
};

// While a lost record's look is not yet in the new database: its window, written durably before
// the unreadable file is set aside, so that a run that stops in between still looks.
inline constexpr std::string_view kLostWindowFileName = "outbound-sends.lost-window.json";

// What `settle` does with an outcome it cannot write: keeps it for `unwritten` (the sender's and
// the loop's own outcomes, acknowledged only once written), or forgets it (a webhook claim, which
// leaves the send to its sender).
enum class IfUnwritten { Keep, Forget };

// The hash a recorded send keeps of its text: SipHash-1-3 with both keys zero (`hash_body`) of
// the text's match form, so that it is the same in every run and matches BlueBubbles' copy of the
// text as `same_outbound_body` would.
std::uint64_t sent_text_hash(std::string_view text);

// "outbound-sends.sqlite3" in the application's data folder; absent without a home folder.
std::optional<std::filesystem::path> send_record_path();

// The record of the sends that may have reached BlueBubbles, kept in an SQLite database (write-
// ahead log, every commit flushed to the disk), so it survives a crash or a kill at any point and
// one step costs the same however many sends it keeps. Without a path it lives in memory only.
// Thread-safe; no call waits on the network, a step that changes the record waits for one flush
// to the disk. Its lock is its own: never call it while holding the relay lock.
class SendRecord {
 public:
  // Opens the database at `path`, creating it (mode 0600) when missing, and imports once the
  // "outbound-sends.json" of an earlier build beside it, which is then renamed aside with an
  // ".imported-<seconds>" suffix. An unreadable or corrupt database (or JSON file) is renamed
  // aside, never deleted, with an ERROR line, and a new record is started in which
  // `lost_record_lookup_since` answers for `lost_record_lookup`. A database that cannot be
  // opened at all (its folder cannot be made, say) is tried again at every call; until then
  // `begin` fails. `clock` must outlive the record.
  static std::shared_ptr<SendRecord> open(std::optional<std::filesystem::path> path,
                                          const Clock& clock, SendRecordSettings settings = {});

  // The entry of the message, when one is recorded and not yet expired.
  std::optional<RecordedSend> find(std::string_view message_id) const;
  // The entries without an outcome, in the order they were recorded.
  std::vector<RecordedSend> unsettled() const;

  // Records a send about to start, replacing an earlier entry of the same message; the entry is
  // on the disk before this returns. When it cannot be written nothing is recorded and the send
  // must not start: the error says why. The first failure is logged (ERROR, with the folder and
  // the cause), and so is the first success after it (INFO).
  std::expected<void, VessaroError> begin(RecordedSend send);
  // Records the outcome of a recorded send and returns the outcome in force once the record holds
  // it: a recorded "sent" is never replaced by a later outcome. Absent for an unknown message.
  // Fails when it cannot be written; the outcome is then kept in memory for `unwritten` (unless
  // told to forget it) and the entry is not among the `unsettled` ones: only the record's
  // outcome is ever acknowledged, and this run's outcome is never read again from the chat.
  std::expected<std::optional<RecordedOutcome>, VessaroError> settle(
      std::string_view message_id, RecordedOutcome outcome,
      IfUnwritten if_unwritten = IfUnwritten::Keep);
  // The outcomes `settle` kept because it could not write them, in the order they were kept.
  std::vector<std::pair<std::string, RecordedOutcome>> unwritten() const;

  // The message whose first `curl` run carried the temporary GUID `temp_guid`, when one is
  // recorded and not yet expired.
  std::optional<RecordedSend> find_by_temp_guid(std::string_view temp_guid) const;
  // BlueBubbles' copy `bb_guid` is the late copy of a send that ended without one known: it is
  // that send's from now on (its outcome stays). False when it could not be written.
  bool note_late_copy(std::string_view message_id, std::string_view bb_guid);

  // The message whose recorded outcome carries BlueBubbles' GUID `bb_guid`, when one does: that
  // copy belongs to it and to no other send.
  std::optional<std::string> message_with_copy(std::string_view bb_guid) const;
  // The entries of sends of the same text to `chat_guid` begun at or after `since`, in the order
  // they were recorded.
  std::vector<RecordedSend> sends_of_text(std::string_view chat_guid, std::uint64_t text_hash,
                                          Clock::system_time since) const;
  // Notes that the cloud accepted the acknowledgement; the entry goes `settled_retention` later.
  void ack_accepted(std::string_view message_id);

  // While a lost record is being made up for: the earliest creation time of a copy in a chat that
  // counts as this program's send of the same text (`lost_record_lookup` before the lost file was
  // last written). Absent otherwise.
  std::optional<Clock::system_time> lost_record_lookup_since() const;

  // Why the record cannot be written, while the last attempt to write it failed.
  std::optional<std::string> write_failure() const;

  const std::optional<std::filesystem::path>& path() const { return path_; }

  SendRecord(std::optional<std::filesystem::path> path, const Clock& clock,
             SendRecordSettings settings);
  ~SendRecord();
  SendRecord(const SendRecord&) = delete;
  SendRecord& operator=(const SendRecord&) = delete;

  // The open database and its prepared statements; defined with the code.
  struct Store;

 private:
  // Opens the database when it is not open; false when it cannot be.
  bool connect() const;
  std::expected<void, std::string> open_store(std::filesystem::path path) const;
  // What became of an unreadable file: set aside with the look's window durable; left in place
  // because it could not be moved (the record then lives in memory); or left in place because the
  // window could not be made durable (nothing is recorded until it can).
  enum class LostFile { SetAside, NotMoved, WindowNotKept };
  LostFile start_lost_record(const std::filesystem::path& lost, std::string_view name,
                             const std::string& problem) const;
  // The window of `kLostWindowFileName`, merged into this run's; a file there that cannot be
  // read counts as a look starting now.
  void read_lost_window_file() const;
  std::expected<void, std::string> import_json() const;
  bool expired(const RecordedSend& send, Clock::system_time now) const;
  // Runs `change` in one transaction and notes whether writing works.
  template <typename Change>
  std::expected<void, std::string> write(Change&& change) const;
  void note_write(const std::expected<void, std::string>& written) const;

  // Dropped when an unreadable database could not be moved aside: the record then lives in memory.
  mutable std::optional<std::filesystem::path> path_;
  const Clock& clock_;
  SendRecordSettings settings_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<Store> store_;
  mutable std::optional<std::string> write_failure_;
  mutable std::optional<Clock::system_time> lookup_until_;
  mutable std::optional<Clock::system_time> lookup_from_;
  std::vector<std::pair<std::string, RecordedOutcome>> unwritten_;
  // The look of an unreadable file could not be noted, which was logged once.
  mutable bool lost_window_unkept_ = false;
};

// The text of an earlier build's JSON record, read for its import; the error is the reader's
// description.
struct DecodedSendRecord {
  std::vector<RecordedSend> sends;
  std::optional<Clock::system_time> lookup_from;
  std::optional<Clock::system_time> lookup_until;
};
std::expected<DecodedSendRecord, std::string> decode_send_record(std::string_view text);

}  // namespace vessaro::relay
