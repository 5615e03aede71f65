#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vessaro::bluebubbles {

// The form in which a sent text is recognised in BlueBubbles' copy of it: typographic dashes and
// quotes made plain, each run of white space one blank, trimmed; letter case is kept.
std::string normalise_for_match(std::string_view text);

// Whether two texts are the same send: equal, non-empty match forms.
bool same_outbound_body(std::string_view a, std::string_view b);

// What a BlueBubbles message (a chat-history object) says about one of our sends: it carries the
// send's temporary GUID; it may be the send if its text is the same; or it is not the send. A
// message counts only when it is from this Mac. One carrying another temporary GUID is another
// send (an empty `temp_guid` means ours is not known, and then a message's own says nothing).
// Without our GUID, a message created before `created_not_before_ms` (milliseconds since the
// epoch), or with no creation time, is older than the send and not its copy.
enum class CopyMatch { NotOurs, ByTempGuid, IfSameText };
CopyMatch match_sent_copy(const nlohmann::json& message, std::string_view temp_guid,
                          std::int64_t created_not_before_ms);

// The message's `text`, "" when absent or not a string.
std::string_view message_text(const nlohmann::json& message);

// The message's `dateCreated` in milliseconds since the epoch, when it has a usable one.
std::optional<std::int64_t> message_created_ms(const nlohmann::json& message);

// What the caller knows of its other sends when a copy is found by its text alone: BlueBubbles'
// chat history does not carry our temporary GUID, so the same text sent twice leaves two copies
// that only their owners can tell apart. Unset members know of no other send.
struct OtherSends {
  // The copy with this BlueBubbles GUID is already known to belong to another send.
  std::function<bool(std::string_view guid)> own_copy;
  // Another send of the same text to the chat, whose copy is not known yet, may have made a copy
  // created at this time (absent: unknown).
  std::function<bool(std::string_view chat_guid, std::optional<std::int64_t> created_ms)>
      may_have_made;
};

// Ours: the copy is the send's, by our temporary GUID, or by its text where no other send can
// have made it. Shared: the text matches, but another send of it may have made the copy, so it
// proves nothing either way.
enum class CopyVerdict { NotOurs, Ours, Shared };
// `same_text` decides whether the message's text is the send's; `chat_guid` is the chat the
// message is in. A copy known to be another send's is not ours.
CopyVerdict judge_sent_copy(const nlohmann::json& message, std::string_view temp_guid,
                            std::int64_t created_not_before_ms,
                            const std::function<bool(std::string_view text)>& same_text,
                            std::string_view chat_guid, const OtherSends& others);
// As above, the text compared with `expected_body` as `message_is_our_send` does.
CopyVerdict judge_sent_copy(const nlohmann::json& message, std::string_view expected_body,
                            std::string_view temp_guid, std::int64_t created_not_before_ms,
                            std::string_view chat_guid, const OtherSends& others);

// The message's `guid` when it is a non-empty string.
std::optional<std::string> message_guid(const nlohmann::json& message);

// Whether a BlueBubbles message is the copy of our send: `match_sent_copy` says so by the
// temporary GUID, or lets the text decide and the text has the expected match form.
bool message_is_our_send(const nlohmann::json& message, std::string_view expected_body,
                         std::string_view temp_guid, std::int64_t created_not_before_ms);

// The trimmed `guid` of the message's first chat, when it has a usable one.
std::optional<std::string> chat_guid_on_message(const nlohmann::json& message);

// The SMS route is the route text "sms" in any letter case; every other text is the iMessage route.
bool is_sms_route(std::string_view route);

// The service prefixes a send on the route may use, in the order they are tried.
std::vector<std::string_view> candidate_chat_prefixes(std::string_view route);

// "{prefix};-;{address}": the one-to-one chat GUID.
std::string one_to_one_chat_guid(std::string_view prefix, std::string_view address);

bool chat_matches_route(std::string_view chat_guid, std::string_view route);

// "SMS" for a chat whose service prefix is sms in any case, "iMessage" for every other chat.
std::string service_label_for_chat(std::string_view chat_guid);

// `data.handle.service` of a send reply, unchanged, when it is a string.
std::optional<std::string> parse_actual_service(const nlohmann::json& send_reply);

}  // namespace vessaro::bluebubbles
