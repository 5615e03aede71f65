#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "relay/inbound/forwarding.hpp"
#include "webhook_server/events.hpp"

namespace vessaro::relay {

// An incoming message the relay holds until the cloud takes or refuses it.
struct KeptInbound {
  std::uint64_t id = 0;
  webhook_server::IncomingSms message;
  // When the relay took it; what waits is bounded by this.
  Clock::system_time kept_at;
  // What earlier attempts already put in the cloud's media store.
  StoredMedia stored;
};

struct InboundRecordSettings {
  // How long the GUID of a message the cloud took is remembered, so that BlueBubbles' repost of
  // it after its own restart is not a second message.
  std::chrono::seconds accepted_guid_retention{604800};
  // After a failed write the writer tries again this much later; nothing is dropped meanwhile.
  std::chrono::milliseconds write_retry{1000};
};

// The incoming messages BlueBubbles handed over and the cloud has not yet taken or refused, and
// the GUIDs of those it took, kept in a table of their own in the record of sends' database (its
// own connection; the same write-ahead log and flush of every commit). `keep` and every other
// change only queue the change in memory: one writer thread of its own writes all that is queued
// in one transaction, so the webhook's answer never waits for the disk, and a burst of arrivals
// costs one flush. Without a path everything lives in memory only. Thread-safe.
class InboundRecord {
 public:
  // Opens the database at `path` (after the record of sends has opened and checked it), reads
  // what the last run left and the GUIDs still remembered. A database that cannot be opened
  // leaves the record in memory for this run, with an ERROR line. `clock` must outlive it.
  static std::shared_ptr<InboundRecord> open(std::optional<std::filesystem::path> path,
                                             const Clock& clock,
                                             InboundRecordSettings settings = {});

  // Takes a new message; it is on the disk a few milliseconds later. Never waits on the disk.
  std::uint64_t keep(const webhook_server::IncomingSms& message);
  // The catch-up's take of a message from chat history: one still held with the same GUID is
  // not taken twice.
  std::uint64_t keep_once(const webhook_server::IncomingSms& message);
  // What the attempts of message `id` have put in the cloud's media store so far.
  void note_media(std::uint64_t id, const StoredMedia& stored);
  // The cloud took or refused message `id`: it is held no more.
  void forget(std::uint64_t id);
  // The cloud took the message with BlueBubbles' GUID `guid`.
  void remember_accepted(std::string_view guid);
  // Whether the cloud took a message with that GUID within the retention.
  bool accepted(std::string_view guid) const;

  // What the last run left, oldest first; given once.
  std::vector<KeptInbound> take_leftovers();

  // Waits until every change queued before the call is on the disk (or writing has failed).
  void flush();
  // Flushes and ends the writer; later changes stay in memory. For the end of the process.
  void close();

  // How many changes are queued and not yet on the disk.
  std::size_t unwritten() const;
  // Why the record cannot be written, while the last attempt failed.
  std::optional<std::string> write_failure() const;

  InboundRecord(std::optional<std::filesystem::path> path, const Clock& clock,
                InboundRecordSettings settings);
  ~InboundRecord();
  InboundRecord(const InboundRecord&) = delete;
  InboundRecord& operator=(const InboundRecord&) = delete;

  struct Store;
  struct Change;

 private:
  void load();
  void writer();
  std::uint64_t keep_locked(const webhook_server::IncomingSms& message);
  void queue_locked(Change change);

  std::optional<std::filesystem::path> path_;
  const Clock& clock_;
  InboundRecordSettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable written_;
  std::unique_ptr<Store> store_;
  std::deque<Change> queued_;
  // Ids whose insert is still queued: forgetting one of them writes nothing at all.
  std::set<std::uint64_t> unwritten_inserts_;
  std::uint64_t next_id_ = 1;
  std::uint64_t queued_through_ = 0;
  std::uint64_t written_through_ = 0;
  std::uint64_t change_count_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool writer_running_ = false;
  std::optional<std::string> write_failure_;
  std::map<std::string, Clock::system_time, std::less<>> accepted_;
  // GUID → id of the messages held now, for `keep_once`.
  std::map<std::string, std::uint64_t, std::less<>> held_guids_;
  std::map<std::uint64_t, std::string> guid_of_held_;
  std::vector<KeptInbound> leftovers_;
  std::thread writer_;
};

// "outbound-sends.sqlite3" in the application's data folder: the record of sends' file.
std::optional<std::filesystem::path> inbound_record_path();

}  // namespace vessaro::relay
