/*
 * Holds the relay's shared state behind copyable handles: connection status, settings, the
 * phone-service cache, and the notes that tell which send made which copy of a text. Methods of
 * the handle take the relay lock, while the free functions taking `Inner&` rely on the caller to
 * hold it. A text send enters through `register_pending_outbound` or `begin_text_send` and is
 * closed by `end_text_send`; the predicates from `other_sends` then weigh those notes together
 * with the record of sends. The record sits behind a separate mutex and is consulted only while
 * the relay lock is free. Steady time ages the entries, and wall-clock time is compared with the
 * creation times of copies.
 */
#include "relay/state.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bluebubbles/matching.hpp"
#include "bluebubbles/verification.hpp"
#include "kestrun_api/client.hpp"
#include "keychain.hpp"
#include "phone.hpp"
#include "relay/siphash.hpp"

namespace vessaro::relay {
namespace {

// Only the letters A to Z are folded, so the result does not depend on the locale and bytes
// outside ASCII must match exactly. Texts of different length are unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return lower;
}

// The result is a view into `text` and lives no longer than it does. For "  ab " the first kept
// index is 2 and the last is 3, which gives a length of 2; text of nothing but white space gives
// an empty view.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Folds a failed normalisation and an empty result into one answer, so callers need a single test
// before they use the number as a key.
std::optional<std::string> e164_or_none(std::string_view phone) {
  auto normalised = phone::normalise_to_e164(phone);
  if (!normalised || normalised->empty()) {
    return std::nullopt;
  }
  return std::move(*normalised);
}

// A cached answer counts while it is younger than a day.
const PhoneServiceEntry* fresh_entry(const Inner& inner, const std::string& phone,
                                     Clock::steady_time now) {
  // The returned pointer leads into the map, so it may be used only while the relay lock is held
  // and the cache is unchanged. An entry exactly `kPhoneCacheTtl` old is already stale, the same
  // bound at which `run_cache_housekeeping` erases it.
  auto entry = inner.phone_cache.find(phone);
  if (entry == inner.phone_cache.end() || now - entry->second.learned_at >= kPhoneCacheTtl) {
    return nullptr;
  }
  return &entry->second;
}

}  // namespace

// What all copies of one `RelayState` have in common. `clock` must stay declared before
// `send_record`: members are initialised in order of declaration, and opening the record
// dereferences the clock.
struct RelayState::Shared {
  explicit Shared(std::shared_ptr<const Clock> c)
      : clock(std::move(c)), send_record(SendRecord::open(std::nullopt, *clock)) {
    // The guard is the only way to the value, even here where no other thread can know the object
    // yet.
    inner.lock()->base_url = std::string(kestrun_api::kDefaultBaseUrl);
  }

  std::shared_ptr<const Clock> clock;
  PoisonMutex<Inner> inner;
  // Apart from the relay lock: the record writes its file under its own lock.
  mutable std::mutex send_record_mutex;
  // The pointer itself is guarded by `send_record_mutex`, since `load_send_record` may replace it
  // while others fetch it.
  std::shared_ptr<SendRecord> send_record;
};

// Absent values are written as null rather than left out, so a reader finds the same keys in every
// status. The ordered JSON type keeps the members in the order of the assignments below.
std::string to_json(const StatusPayload& status) {
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["connected"] = status.connected;
  json["org_name"] = text_or_null(status.org_name);
  json["org_id"] = text_or_null(status.org_id);
  json["relay_id"] = text_or_null(status.relay_id);
  json["has_api_key"] = status.has_api_key;
  json["bb_connected"] = status.bb_connected;
  json["base_url"] = status.base_url;
  json["webhook_port"] = status.webhook_port ? nlohmann::ordered_json(*status.webhook_port)
                                             : nlohmann::ordered_json(nullptr);
  json["relayed_today"] = status.relayed_today;
  json["failed_today"] = status.failed_today;
  json["auth_error"] = status.auth_error;
  // In the cloud's own order of members, as the ping command gives them.
  json["flows"] = nlohmann::ordered_json::array();
  for (const auto& flow : status.flows) {
    // Each inner list is a pair that starts with a string, which makes the library build an object
    // from them and not an array of arrays.
    json["flows"].push_back(
        {{"id", flow.id}, {"name", flow.name}, {"lead_count", flow.lead_count}});
  }
  json["webhook_error"] = text_or_null(status.webhook_error);
  // The `replace` handler swaps invalid UTF-8 for the replacement character; with the default
  // handler `dump` would throw on such a name or error text.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Without a clock, the aliasing constructor pairs an empty owner with the address of the
// `SystemClock` instance. The pointer then owns nothing, so the last handle to go does not try to
// delete that object.
RelayState::RelayState(std::shared_ptr<const Clock> clock)
    : shared_(std::make_shared<Shared>(
          clock ? std::move(clock)
                : std::shared_ptr<const Clock>(std::shared_ptr<const Clock>{},
                                               &SystemClock::instance()))) {}

// The lock is held until the returned guard is destroyed. The mutex is not recursive, so a method
// that locks must not be called while a guard from the same state is alive.
RelayState::Guard RelayState::lock() const {
  return shared_->inner.lock();
}

const Clock& RelayState::clock() const {
  return *shared_->clock;
}

Result<StatusPayload> RelayState::get_status() const {
  // The credential store may block; it is read before the lock is taken.
  auto api_key = keychain::get_api_key();
  if (!api_key) {
    return fail(api_key.error());
  }
  StatusPayload status;
  // The outer result says whether the store could be read, the inner optional whether it holds a
  // key.
  status.has_api_key = api_key->has_value();
  // A failed read here only leaves the relay ID unset, whereas a failed read of the API key above
  // fails the whole status.
  if (auto relay_id = keychain::get_relay_id()) {
    status.relay_id = std::move(*relay_id);
  }
  // One guard covers all the copies below, so the fields describe a single moment.
  auto inner = lock();
  // The outbound and check loops keep the organisation when they flag a refused key.
  status.connected = inner->org_info.has_value() && !inner->auth_error;
  status.auth_error = inner->auth_error;
  if (inner->org_info) {
    status.org_name = inner->org_info->org_name;
    status.org_id = inner->org_info->org_id;
    status.flows = inner->org_info->flows;
  }
  status.bb_connected = inner->bb_connected;
  status.base_url = inner->base_url;
  status.webhook_port = inner->webhook_port;
  status.webhook_error = inner->webhook_error;
  status.relayed_today = inner->relayed_today;
  status.failed_today = inner->failed_today;
  return status;
}

void RelayState::set_base_url(std::string url) {
  auto inner = lock();
  // Relay lock first, then the cloud client's: the one place that holds both.
  kestrun_api::set_base_url(url);
  inner->base_url = std::move(url);
}

// Each call clears the registered mark, even when the same configuration is set again. Both writes
// share one guard, so nobody sees the new configuration beside the mark that belonged to the old
// one.
void RelayState::set_bb_config(std::optional<bluebubbles::BlueBubblesConfig> config) {
  auto inner = lock();
  inner->bb_config = std::move(config);
  inner->webhook_registered = false;
}

// New organisation details also end the refused-key state and the polling backoff. Done under one
// guard, so `get_status` cannot see the new details with the old error still set.
void RelayState::update_org_info(kestrun_api::PingResponse ping) {
  auto inner = lock();
  inner->org_info = std::move(ping);
  inner->auth_error = false;
  inner->poll_backoff = std::chrono::milliseconds{0};
}

// The temporary guard lives to the end of the full expression, so the write happens under the
// lock.
void RelayState::clear_auth_error() {
  lock()->auth_error = false;
}

void RelayState::set_bb_connected(bool value) {
  lock()->bb_connected = value;
}

// Hands out a copy, which the caller can go on using after the lock is released and while
// `set_bb_config` replaces the original.
Result<bluebubbles::BlueBubblesConfig> RelayState::bluebubbles_config() const {
  auto inner = lock();
  if (!inner->bb_config) {
    return fail(VessaroError::bluebubbles("BlueBubbles not configured"));
  }
  return *inner->bb_config;
}

// The number is looked up exactly as given, so callers must pass the E.164 form under which
// `update_phone_cache` stores it.
std::optional<std::string> RelayState::cache_lookup(std::string_view phone) const {
  const auto now = clock().now();
  auto inner = lock();
  const auto* entry = fresh_entry(*inner, std::string(phone), now);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return entry->is_sms ? "SMS" : "iMessage";
}

// A number that cannot be normalised is ignored. Any service other than "imessage" in some letter
// case counts as SMS, the empty text included, and a repeated call replaces the answer and
// restarts its age.
void RelayState::update_phone_cache(std::string_view phone, std::string_view service) {
  auto e164 = e164_or_none(phone);
  if (!e164) {
    return;
  }
  const bool is_sms = !ascii_iequals(service, "imessage");
  const auto now = clock().now();
  lock()->phone_cache.insert_or_assign(std::move(*e164), PhoneServiceEntry{now, is_sms});
}

// An explicit request wins over the cache: "SMS" gives "sms" without a lookup. Any other request,
// such as "auto" or an empty one, takes the fresh cached answer for the number, or "auto" when
// there is none. Results are lower case, unlike those of `cache_lookup`.
std::string RelayState::resolve_effective_type(std::string_view phone,
                                               std::string_view requested) const {
  auto type = ascii_lower(requested);
  if (type == "sms" || type == "imessage") {
    return type;
  }
  auto e164 = e164_or_none(phone);
  if (!e164) {
    return "auto";
  }
  const auto now = clock().now();
  auto inner = lock();
  const auto* entry = fresh_entry(*inner, *e164, now);
  if (entry == nullptr) {
    return "auto";
  }
  return entry->is_sms ? "sms" : "imessage";
}

void RelayState::register_pending_outbound(const kestrun_api::OutboundMessage& message,
                                           std::string_view temp_guid,
                                           std::optional<Clock::system_time> began) {
  // The initialisers go by position and must follow the order of the struct's members. A number
  // that cannot be normalised is kept here as an empty text, while `begin_text_send` falls back to
  // the spelling it was given.
  PendingOutbound pending{message.message_id, std::string(temp_guid),
                          message.body,       e164_or_none(message.phone).value_or(std::string()),
                          clock().now(),      began.value_or(clock().system_now())};
  // Copied out before `pending` is moved away, so that both lists carry the same start time.
  const auto registered_at = pending.registered_at;
  lock()->pending_outbound.push_back(std::move(pending));
  // The guard of the statement above is already gone, which lets this call take the lock again.
  begin_text_send(message.message_id, message.phone, message.body, registered_at);
}

// Removes the pending entry and hands over its claim in one locked step. The claim leaves the map,
// so a second call for the same GUID returns nothing.
std::optional<SendClaim> RelayState::clear_pending_outbound(std::string_view temp_guid) {
  auto inner = lock();
  std::erase_if(inner->pending_outbound,
                [&](const PendingOutbound& entry) { return entry.temp_guid == temp_guid; });
  return take_send_claim_locked(*inner, temp_guid);
}

// With a claim present this ends like `clear_pending_outbound`. Without one the entry stays,
// marked as given up, until `drop_expired_pending_outbound` finds it old enough. A single guard
// spans the check and the mark, so no claim can slip in between them.
std::optional<SendClaim> RelayState::give_up_pending_outbound(std::string_view temp_guid) {
  auto inner = lock();
  if (auto claim = take_send_claim_locked(*inner, temp_guid)) {
    std::erase_if(inner->pending_outbound,
                  [&](const PendingOutbound& entry) { return entry.temp_guid == temp_guid; });
    return claim;
  }
  for (auto& entry : inner->pending_outbound) {
    if (entry.temp_guid == temp_guid) {
      entry.given_up = true;
    }
  }
  return std::nullopt;
}

// Returns a copy and leaves the claim in place, unlike the two methods above, which take it out.
std::optional<SendClaim> RelayState::pending_outbound_claim(std::string_view temp_guid) const {
  auto inner = lock();
  auto found = inner->send_claims.find(std::string(temp_guid));
  if (found == inner->send_claims.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool RelayState::has_pending_outbound(std::string_view temp_guid) const {
  auto inner = lock();
  return std::ranges::any_of(inner->pending_outbound, [&](const PendingOutbound& entry) {
    return entry.temp_guid == temp_guid;
  });
}

namespace {

// The earliest creation time, in milliseconds since the clock's epoch, that a copy made by a send
// begun at `began` may bear.
std::int64_t copy_leeway_ms(Clock::system_time began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (began - bluebubbles::kSentCopyLeeway).time_since_epoch())
      .count();
}

// A send whose copy is not known may have made a copy of its text when it is still open or
// began within the leeway of the send whose copy is looked for, and the copy is not older than
// it.
bool may_have_made(bool open, Clock::system_time other_began, Clock::system_time began,
                   std::optional<std::int64_t> created_ms) {
  // Supposing a leeway of 10 s and `began` at 100 s, a closed send begun at 89 s lies before 90 s
  // and is ruled out, while one begun at 91 s goes on to the next test.
  if (!open && other_began < began - bluebubbles::kSentCopyLeeway) {
    return false;
  }
  // A copy without a creation time cannot be ruled out and counts as possible. With the same
  // supposed leeway, a send begun at 91 s may have made a copy created at 82 s, but not one
  // created at 80 s.
  return !created_ms || *created_ms >= copy_leeway_ms(other_began);
}

void drop_expired_copy_owners(Inner& inner, Clock::steady_time now) {
  std::erase_if(inner.copy_owners,
                [&](const auto& item) { return now - item.second.noted >= kCopyOwnerTtl; });
  // A send still under way is kept however old it is, so each `begin_text_send` needs an
  // `end_text_send` with the same owner before its entry can age out.
  std::erase_if(inner.text_sends, [&](const TextSendInRun& send) {
    return !send.under_way && now - send.noted >= kCopyOwnerTtl;
  });
}

}  // namespace

void RelayState::begin_text_send(std::string_view owner, std::string_view phone,
                                 std::string_view body, Clock::system_time began) {
  const auto now = clock().now();
  // The phone key falls back to the given spelling when normalising fails. `other_sends_of_hash`
  // builds its key the same way, and the two must stay alike or sends to one number would no
  // longer match.
  TextSendInRun send{.owner = std::string(owner),
                     .phone = e164_or_none(phone).value_or(std::string(phone)),
                     .text_hash = sent_text_hash(body),
                     .began = began,
                     .noted = now};
  auto inner = lock();
  drop_expired_copy_owners(*inner, now);
  inner->text_sends.push_back(std::move(send));
}

// Closes every entry of the owner that is under way and leaves those already closed untouched. An
// owner with no such entry changes nothing in the list, yet a copy GUID given with it is still
// noted.
void RelayState::end_text_send(std::string_view owner, std::optional<std::string_view> copy_guid,
                               LateCopies late) {
  const auto now = clock().now();
  auto inner = lock();
  for (auto& send : inner->text_sends) {
    if (send.owner == owner && send.under_way) {
      send.under_way = false;
      // The webhook path may have learned its copy while it was under way.
      send.copy_known = send.copy_known || (copy_guid && !copy_guid->empty());
      // Worked out after `copy_known`, because a send whose copy is known is not waiting for a
      // late one.
      send.may_copy_late = late == LateCopies::Possible && !send.copy_known;
      // Restarts the age, so the time to live counts from the end of the send and not from its
      // beginning.
      send.noted = now;
    }
  }
  if (copy_guid) {
    note_copy_owner_locked(*inner, *copy_guid, owner, now);
  }
}

// Ties a copy that turned up after its send was settled to that send, and returns the message's
// ID. Nothing is returned for an empty or unknown temporary GUID.
std::optional<std::string> RelayState::note_late_copy(std::string_view temp_guid,
                                                      std::string_view guid) {
  if (temp_guid.empty()) {
    return std::nullopt;
  }
  // The record has its own lock and may wait on its storage: never under the relay lock.
  auto record = send_record();
  auto recorded = record->find_by_temp_guid(temp_guid);
  // A send under way, or settled "sent", has had its copy already (the server posts two events
  // per send).
  if (!recorded || !recorded->outcome || recorded->outcome->status == "sent") {
    return std::nullopt;
  }
  // An empty copy GUID is not recorded, but the steps below still mark the send's copy as known.
  // They run whatever the record answers, since its result is dropped.
  if (!guid.empty()) {
    (void)record->note_late_copy(recorded->message_id, guid);
  }
  const auto now = clock().now();
  auto inner = lock();
  for (auto& send : inner->text_sends) {
    if (send.owner == recorded->message_id) {
      send.copy_known = true;
      send.may_copy_late = false;
    }
  }
  note_copy_owner_locked(*inner, guid, recorded->message_id, now);
  return recorded->message_id;
}

void RelayState::note_copy_owner(std::string_view guid, std::string_view owner) {
  const auto now = clock().now();
  // The guard made inside the call's arguments lasts until the call returns, which is what the
  // `_locked` function needs.
  note_copy_owner_locked(*lock(), guid, owner, now);
}

// Asks the notes in memory first and the record only when they have no live answer. An expired
// note is passed over here and removed when the next owner is noted or the next text send begins.
std::optional<std::string> RelayState::copy_owner(std::string_view guid) const {
  if (guid.empty()) {
    return std::nullopt;
  }
  const auto now = clock().now();
  {
    auto inner = lock();
    if (auto found = inner->copy_owners.find(std::string(guid));
        found != inner->copy_owners.end() && now - found->second.noted < kCopyOwnerTtl) {
      return found->second.owner;
    }
  }
  // The record has its own lock and may wait on its storage: never under the relay lock.
  return send_record()->message_with_copy(guid);
}

bluebubbles::OtherSends RelayState::other_sends(std::string owner, std::string phone,
                                                std::string body, Clock::system_time began) const {
  return other_sends_of_hash(std::move(owner), std::move(phone), sent_text_hash(body), began);
}

bluebubbles::OtherSends RelayState::other_sends_of_hash(std::string owner, std::string phone,
                                                        std::uint64_t text_hash,
                                                        Clock::system_time began) const {
  // The predicates hold this copy of the handle by value, so the shared state outlives the
  // caller's own handle. They look at the state each time they are called, not as it was when they
  // were built.
  const RelayState state = *this;
  const std::string key = e164_or_none(phone).value_or(phone);
  bluebubbles::OtherSends others;
  // True only when the copy has a known owner and that owner is another send; a copy nobody is
  // known to have made gives false.
  others.own_copy = [state, owner](std::string_view guid) {
    const auto found = state.copy_owner(guid);
    return found && *found != owner;
  };
  others.may_have_made = [state, owner, key, text_hash, began](
                             std::string_view chat_guid, std::optional<std::int64_t> created_ms) {
    // The guard ends with the condition, so the relay lock is free again before the record is
    // asked. This first check matches sends by phone key, the record by chat GUID, and both by the
    // hash of the text.
    if (another_send_in_run_may_have_made(*state.lock(), owner, key, text_hash, began,
                                          created_ms)) {
      return true;
    }
    const auto recorded =
        state.send_record()->sends_of_text(chat_guid, text_hash, Clock::system_time{});
    return another_recorded_send_may_have_made(recorded, owner, began, created_ms);
  };
  return others;
}

void RelayState::remember_recent_send(std::string_view phone, std::string_view body,
                                      std::optional<std::string_view> guid) {
  const auto now = clock().now();
  auto inner = lock();
  remember_recent_send_locked(*inner, phone, body, guid, now);
}

// Returns a shared pointer, so a caller can finish with the record it got even if
// `load_send_record` puts another in its place.
std::shared_ptr<SendRecord> RelayState::send_record() const {
  std::lock_guard lock(shared_->send_record_mutex);
  return shared_->send_record;
}

// The record is opened before the mutex is taken, so callers of `send_record` do not wait for the
// opening.
void RelayState::load_send_record(std::optional<std::filesystem::path> path,
                                  SendRecordSettings settings) {
  auto record = SendRecord::open(std::move(path), clock(), settings);
  std::lock_guard lock(shared_->send_record_mutex);
  shared_->send_record = std::move(record);
}

bool count_relayed_once_locked(Inner& inner, std::string_view message_id, Clock::steady_time now) {
  std::erase_if(inner.relayed_ids,
                [&](const auto& item) { return now - item.second >= kRelayedIdTtl; });
  // `try_emplace` leaves an existing time alone, so duplicates do not prolong the entry. The same
  // ID given twice counts once, returning true and then false; after `kRelayedIdTtl` it would
  // count again.
  auto [entry, added] = inner.relayed_ids.try_emplace(std::string(message_id), now);
  if (!added) {
    return false;
  }
  inner.relayed_today += 1;
  return true;
}

void remember_recent_send_locked(Inner& inner, std::string_view phone, std::string_view body,
                                 std::optional<std::string_view> guid, Clock::steady_time now) {
  // The match form is empty exactly when the text is nothing but white space.
  if (bluebubbles::normalise_for_match(body).empty()) {
    return;
  }
  std::string key = e164_or_none(phone).value_or(std::string(phone));
  if (key.empty()) {
    return;
  }
  std::optional<std::string> trimmed_guid;
  if (guid) {
    if (auto trimmed = trim_ascii_space(*guid); !trimmed.empty()) {
      trimmed_guid = std::string(trimmed);
    }
  }
  // Runs before the search, so that an expired entry is not matched and given a new life.
  drop_expired_recent_sends(inner, now);
  for (auto& entry : inner.recent_sends) {
    if (entry.phone == key && bluebubbles::same_outbound_body(entry.body, body)) {
      // The first GUID learned for an entry is kept; a later one for the same number and text only
      // renews the time.
      if (!entry.guid) {
        entry.guid = std::move(trimmed_guid);
      }
      entry.remembered_at = now;
      return;
    }
  }
  inner.recent_sends.push_back(
      RecentSend{std::move(key), std::string(body), std::move(trimmed_guid), now});
}

void drop_expired_recent_sends(Inner& inner, Clock::steady_time now) {
  std::erase_if(inner.recent_sends, [&](const RecentSend& entry) {
    return now - entry.remembered_at >= kRecentSendTtl;
  });
}

// Entries not marked as given up stay whatever their age. The age counts from registration, not
// from the giving up, so an old entry can go at the first run after it is marked. Returns how many
// were removed.
std::size_t drop_expired_pending_outbound(Inner& inner, Clock::steady_time now) {
  return std::erase_if(inner.pending_outbound, [&](const PendingOutbound& entry) {
    return entry.given_up && now - entry.created >= kPendingOutboundTtl;
  });
}

void note_copy_owner_locked(Inner& inner, std::string_view guid, std::string_view owner,
                            Clock::steady_time now) {
  if (guid.empty()) {
    return;
  }
  drop_expired_copy_owners(inner, now);
  // The latest owner noted for a GUID replaces any earlier one and restarts its age.
  inner.copy_owners.insert_or_assign(std::string(guid), CopyOwner{std::string(owner), now});
}

// `phone` must be in the key form that `begin_text_send` stores. A send whose copy is known is
// left out, because that copy already accounts for it.
bool another_send_in_run_may_have_made(const Inner& inner, std::string_view owner,
                                       std::string_view phone, std::uint64_t text_hash,
                                       Clock::system_time began,
                                       std::optional<std::int64_t> created_ms) {
  return std::ranges::any_of(inner.text_sends, [&](const TextSendInRun& send) {
    return send.owner != owner && send.phone == phone && send.text_hash == text_hash &&
           !send.copy_known &&
           may_have_made(send.under_way || send.may_copy_late, send.began, began, created_ms);
  });
}

bool another_recorded_send_may_have_made(const std::vector<RecordedSend>& recorded,
                                         std::string_view owner, Clock::system_time began,
                                         std::optional<std::int64_t> created_ms) {
  return std::ranges::any_of(recorded, [&](const RecordedSend& send) {
    // A send settled "sent" without a copy GUID is not open, yet it still counts if it passes the
    // time tests of `may_have_made`. A send with no outcome is open whatever its age.
    const bool copy_known = send.outcome && send.outcome->bb_message_guid;
    // A send not settled "sent" may have reached BlueBubbles all the same (it is recorded only
    // once its request began), and the server may carry it out late: it may make a copy of its
    // text while its copies are remembered.
    const bool open = !send.outcome ||
                      (send.outcome->status != "sent" && began - send.started_at < kCopyOwnerTtl);
    return send.message_id != owner && !copy_known &&
           may_have_made(open, send.started_at, began, created_ms);
  });
}

std::optional<SendClaim> take_send_claim_locked(Inner& inner, std::string_view temp_guid) {
  auto found = inner.send_claims.find(std::string(temp_guid));
  if (found == inner.send_claims.end()) {
    return std::nullopt;
  }
  // Moved out before the erase, which destroys the map's element.
  auto claim = std::move(found->second);
  inner.send_claims.erase(found);
  return claim;
}

// For the temporary GUID "abc" the owner is "window:abc". Owners are compared as plain text, so
// the same form must be used when a send begins and when it ends.
std::string window_send_owner(std::string_view temp_guid) {
  return "window:" + std::string(temp_guid);
}

void run_cache_housekeeping(Inner& inner, Clock::steady_time now) {
  // Going over the limit drops the whole map, recent entries included; a map of exactly
  // `kSentGuidMapLimit` entries is kept. The caller must hold the relay lock.
  if (inner.sent_guid_map.size() > kSentGuidMapLimit) {
    inner.sent_guid_map.clear();
  }
  std::erase_if(inner.phone_cache,
                [&](const auto& item) { return now - item.second.learned_at >= kPhoneCacheTtl; });
}

std::uint64_t hash_body(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  // The byte 0xff does not occur in valid UTF-8, so it marks the end of the text: "ab" is hashed
  // as 61 62 ff. Changing this byte or the keys changes the hashes, and those made before would no
  // longer match.
  bytes.push_back('\xff');
  return siphash13(0, 0, bytes);
}

}  // namespace vessaro::relay
