#pragma once

#include <cstdint>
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
