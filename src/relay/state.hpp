#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bluebubbles/matching.hpp"
#include "bluebubbles/types.hpp"
#include "clock.hpp"
#include "error.hpp"
#include "kestrun_api/wire_types.hpp"
#include "relay/outbound/send_record.hpp"
#include "relay/poison_mutex.hpp"

namespace vessaro::relay {

inline constexpr std::chrono::seconds kPhoneCacheTtl{86400};
inline constexpr std::chrono::seconds kRecentSendTtl{300};
inline constexpr std::chrono::seconds kPendingOutboundTtl{300};
// A message counted as relayed is not counted again for this long (the webhook path and the
// outbound loop may both see the same send succeed).
inline constexpr std::chrono::seconds kRelayedIdTtl{7200};
// The GUID map is emptied whole by the housekeeping once it holds more than this many entries.
inline constexpr std::size_t kSentGuidMapLimit = 500;
// How long this run remembers which send a BlueBubbles copy was settled for, and the text sends
// whose copy a search by text could confuse with another's: as long as a sent id is remembered.
inline constexpr std::chrono::seconds kCopyOwnerTtl{7200};

// What the webhook path found for a text send still under way: BlueBubbles' copy of it.
struct SendClaim {
  std::optional<std::string> guid;  // absent when the event carried none
  std::optional<std::string> service;

  friend bool operator==(const SendClaim&, const SendClaim&) = default;
};

// One text send whose BlueBubbles confirmation is awaited.
struct PendingOutbound {
  std::string message_id;
  std::string temp_guid;  // the key of the entry
  std::string body;       // as the cloud queued it
  std::string phone;      // E.164, or empty when the recipient does not normalise
  Clock::steady_time created;
  // Wall time of registration, to compare with the creation time BlueBubbles gives its copy.
  Clock::system_time registered_at;
  // The sender has given up on it and acknowledged it "uncertain": the entry waits only for a
  // late copy, to know that copy as this send's (it is not acknowledged again), and a copy of its
  // text goes to a send still under way first. Until then the send is under way and its entry is
  // never dropped.
  bool given_up = false;
};

// One text send of this run, the relay's or the window's: while its copy is not known, a copy of
// the same text found by its text alone may be its copy rather than another send's.
struct TextSendInRun {
  std::string owner;            // the cloud message id; see `window_send_owner` for the window's
  std::string phone;            // E.164, or the recipient text unchanged when it does not normalise
  std::uint64_t text_hash = 0;  // `sent_text_hash` of the text
  Clock::system_time began;
  Clock::steady_time noted;
  bool under_way = true;
  bool copy_known = false;
  // Ended without a known copy although its request may have reached BlueBubbles (refused, cut
  // off, or never answered): the server may still carry it out, so until its copy is known it may
  // make a copy of its text at any time while it is remembered.
  bool may_copy_late = false;
};

// How a text send ended: whether its request may still make a copy later.
enum class LateCopies { None, Possible };

// The send a BlueBubbles copy was settled for in this run, and when.
struct CopyOwner {
  std::string owner;
  Clock::steady_time noted;
};

// One successful outbound send of the last few minutes.
struct RecentSend {
  std::string phone;  // E.164, or the recipient text unchanged when it does not normalise
  std::string body;   // exactly as passed in
  std::optional<std::string> guid;  // BlueBubbles' GUID, trimmed, never empty
  Clock::steady_time remembered_at;
};

struct PhoneServiceEntry {
  Clock::steady_time learned_at;
  bool is_sms = false;
};

// The relay's shared record. The loops reach it through `RelayState::lock`; everything else goes
// through the operations of `RelayState`.
struct Inner {
  std::string base_url;
  std::vector<PendingOutbound> pending_outbound;      // in registration order
  std::vector<RecentSend> recent_sends;               // in insertion order
  std::optional<kestrun_api::PingResponse> org_info;  // present means connected
  std::optional<bluebubbles::BlueBubblesConfig> bb_config;
  std::optional<std::string> active_phone;
  std::chrono::milliseconds poll_backoff{0};
  std::chrono::milliseconds imessage_check_backoff{0};
  std::unordered_map<std::string, std::string> sent_guid_map;  // BlueBubbles GUID -> message id
  // Unlike the GUID map, kept for `kCopyOwnerTtl` whatever receipts come.
  std::unordered_map<std::string, CopyOwner> copy_owners;  // BlueBubbles GUID -> its send
  std::vector<TextSendInRun> text_sends;                   // in the order they began
  // Made by the webhook path for a text send still under way (its entry is gone from
  // `pending_outbound`); the sender takes it when it settles.
  std::unordered_map<std::string, SendClaim> send_claims;          // temporary GUID -> claim
  std::unordered_map<std::string, PhoneServiceEntry> phone_cache;  // keyed by E.164
  std::optional<std::uint16_t> webhook_port;
  // The secret the webhook server asks of every post, so the one BlueBubbles is told; set with
  // the port. Never logged.
  std::string webhook_token;
  // Why the webhook server is not running yet, while start-up keeps trying to bind its port.
  std::optional<std::string> webhook_error;
  // Since the process started; unsigned, so they wrap at 2^32.
  std::uint32_t relayed_today = 0;
  std::uint32_t failed_today = 0;
  // The messages counted in `relayed_today` lately, so that one send counts once.
  std::unordered_map<std::string, Clock::steady_time> relayed_ids;
  bool bb_connected = false;
  bool webhook_registered = false;
  bool auth_error = false;
};

// The status the UI reads. Its JSON form has these keys in this order, absent values null.
struct StatusPayload {
  // The cloud accepts the key: an organisation is known and no loop has had the key refused.
  bool connected = false;
  std::optional<std::string> org_name;
  std::optional<std::string> org_id;
  std::optional<std::string> relay_id;
  bool has_api_key = false;
  bool bb_connected = false;
  std::string base_url;
  std::optional<std::uint16_t> webhook_port;
  std::uint32_t relayed_today = 0;
  std::uint32_t failed_today = 0;
  // A loop had the key refused and the relay idles until a key is saved or a ping succeeds; a
  // window opened after the "relay:auth_error" event learns it here.
  bool auth_error = false;
  // The organisation's flows from the last ping, empty while none is known: a window opened after
  // the "relay:ping_ok" event fills its flow filter from here.
  std::vector<kestrun_api::FlowInfo> flows;
  // Why nothing is relayed while start-up keeps trying to bind the webhook port ("Port 7829 is
  // in use by another program"); null once it is bound. The window's problem banner shows it.
  std::optional<std::string> webhook_error;

  friend bool operator==(const StatusPayload&, const StatusPayload&) = default;
};

// Compact JSON.
std::string to_json(const StatusPayload& status);

// A shared handle to the one relay record behind one mutex; copies share the record. No
// operation holds the lock across a network call, a credential-store call or a wait.
class RelayState {
 public:
  using Guard = PoisonMutex<Inner>::Guard;

  // A fresh record; every expiry is measured on `clock`.
  explicit RelayState(std::shared_ptr<const Clock> clock = nullptr);

  // Direct access for the loops. Never keep the guard across an await.
  Guard lock() const;
  const Clock& clock() const;

  // Reads the credential store first, then copies the rest under the lock. Fails only when the
  // API key cannot be read; a relay id that cannot be read or created is reported as null.
  Result<StatusPayload> get_status() const;

  // Also replaces the cloud client's base-URL override, under the relay lock.
  void set_base_url(std::string url);
  // New settings may name another server, which has not been given our webhook yet: the health
  // loop registers it anew.
  void set_bb_config(std::optional<bluebubbles::BlueBubblesConfig> config);
  // Stores the organisation, clears the authentication failure and resets the shared back-off.
  void update_org_info(kestrun_api::PingResponse ping);
  void clear_auth_error();
  // Leaves the webhook-registration flag alone.
  void set_bb_connected(bool value);
  // A copy of the settings, or the BlueBubbles error "BlueBubbles not configured".
  Result<bluebubbles::BlueBubblesConfig> bluebubbles_config() const;

  // "SMS" or "iMessage" for a phone (E.164, looked up as given) learned less than a day ago.
  std::optional<std::string> cache_lookup(std::string_view phone) const;
  // Any service but "imessage" (in any letter case) counts as SMS; a phone that does not
  // normalise is ignored.
  void update_phone_cache(std::string_view phone, std::string_view service);
  // "sms" or "imessage" when requested (any letter case) or freshly cached, else "auto".
  std::string resolve_effective_type(std::string_view phone, std::string_view requested) const;

  // Also notes the message's text send of this run (`begin_text_send`), begun at `began` (now
  // when absent).
  void register_pending_outbound(const kestrun_api::OutboundMessage& message,
                                 std::string_view temp_guid,
                                 std::optional<Clock::system_time> began = std::nullopt);
  // Removes the entry, and the webhook path's claim of it, which it gives when there was one.
  std::optional<SendClaim> clear_pending_outbound(std::string_view temp_guid);
  // The sender gives up on its text: when the webhook path claimed it meanwhile, the claim is
  // taken and given, and it wins; otherwise the entry waits only for a late copy (see
  // `PendingOutbound::given_up`).
  std::optional<SendClaim> give_up_pending_outbound(std::string_view temp_guid);
  // The webhook path's claim of the send, when it made one. A missing entry is no claim.
  std::optional<SendClaim> pending_outbound_claim(std::string_view temp_guid) const;
  bool has_pending_outbound(std::string_view temp_guid) const;

  // A text send of this run begins; `owner` names it among the others.
  void begin_text_send(std::string_view owner, std::string_view phone, std::string_view body,
                       Clock::system_time began);
  // The send has ended; with the GUID of its copy, that copy is known to be its own.
  void end_text_send(std::string_view owner, std::optional<std::string_view> copy_guid,
                     LateCopies late = LateCopies::None);
  // A late copy `guid` that carries the temporary GUID of a send already ended: it is that send's
  // copy, in this run and in the record (whose entry says which send the GUID was). Gives the
  // message id, or absent when no recorded send that ended other than "sent" carried it.
  std::optional<std::string> note_late_copy(std::string_view temp_guid, std::string_view guid);
  // The copy `guid` belongs to `owner`'s send, from now on for `kCopyOwnerTtl`.
  void note_copy_owner(std::string_view guid, std::string_view owner);
  // The send the copy `guid` is known to belong to: settled in this run, or in the record.
  std::optional<std::string> copy_owner(std::string_view guid) const;
  // What the searches for the copy of `owner`'s send of `body` to `phone`, begun at `began`, need
  // to know of the other sends: which copies are theirs, and which of them may have made a copy
  // found by its text (those open, or begun within the copy leeway of it, whose copy is not
  // known), in this run and in the record.
  bluebubbles::OtherSends other_sends(std::string owner, std::string phone, std::string body,
                                      Clock::system_time began) const;
  // As above, for a text known by its `sent_text_hash`.
  bluebubbles::OtherSends other_sends_of_hash(std::string owner, std::string phone,
                                              std::uint64_t text_hash,
                                              Clock::system_time began) const;

  void remember_recent_send(std::string_view phone, std::string_view body,
                            std::optional<std::string_view> guid);

  // The record of the sends that may have reached BlueBubbles. A fresh state keeps one in memory
  // only; `load_send_record` puts the one of a data folder in its place.
  std::shared_ptr<SendRecord> send_record() const;
  // Loads the record at `path` (`send_record_path()` for the program's own data folder) and uses
  // it from now on. Called once before the loops start.
  void load_send_record(std::optional<std::filesystem::path> path,
                        SendRecordSettings settings = {});

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// For callers that already hold the lock: drops sends 300 s old or older, then merges the send
// into an entry of the same phone and same outbound body, or appends it.
void remember_recent_send_locked(Inner& inner, std::string_view phone, std::string_view body,
                                 std::optional<std::string_view> guid, Clock::steady_time now);
// Counts one more relayed message unless this message was counted within the last 7200 s; true
// when it counted now. The caller emits "relay:message_sent" only then.
bool count_relayed_once_locked(Inner& inner, std::string_view message_id, Clock::steady_time now);
// Drops the recent sends 300 s old or older.
void drop_expired_recent_sends(Inner& inner, Clock::steady_time now);
// Drops the pending sends 300 s old or older whose sender has given up on them (a send still
// under way keeps its entry); gives how many were dropped.
std::size_t drop_expired_pending_outbound(Inner& inner, Clock::steady_time now);
// For callers that already hold the lock: `RelayState::note_copy_owner`.
void note_copy_owner_locked(Inner& inner, std::string_view guid, std::string_view owner,
                            Clock::steady_time now);
// For callers that already hold the lock: whether a text send of this run other than `owner`'s,
// of the text `text_hash` to `phone` and whose copy is not known, may have made a copy created
// at `created_ms` (absent: unknown) for a send that began at `began`.
bool another_send_in_run_may_have_made(const Inner& inner, std::string_view owner,
                                       std::string_view phone, std::uint64_t text_hash,
                                       Clock::system_time began,
                                       std::optional<std::int64_t> created_ms);
// Whether a recorded send other than `owner`'s, among `recorded` (sends of the same text to the
// chat), whose copy is not known, may have made a copy created at `created_ms`.
bool another_recorded_send_may_have_made(const std::vector<RecordedSend>& recorded,
                                         std::string_view owner, Clock::system_time began,
                                         std::optional<std::int64_t> created_ms);

// Removes and gives the webhook path's claim of the send with that temporary GUID.
std::optional<SendClaim> take_send_claim_locked(Inner& inner, std::string_view temp_guid);

// The owner name of a send from the window's send commands.
std::string window_send_owner(std::string_view temp_guid);
// Empties the GUID map once it holds more than 500 entries, then drops the phone-service entries
// a day old or older. The caller decides when it is due.
void run_cache_housekeeping(Inner& inner, Clock::steady_time now);

// The dedup hash of a text: SipHash-1-3, both keys zero, over its UTF-8 bytes and one 0xFF byte.
// Only ever compared within one run.
std::uint64_t hash_body(std::string_view text);

}  // namespace vessaro::relay
