#pragma once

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

// Whether a BlueBubbles message (a chat-history or event object) is the copy of our send: it is
// from this Mac and carries our temporary GUID, or the expected text in its match form.
bool message_is_our_send(const nlohmann::json& message, std::string_view expected_body,
                         std::string_view temp_guid);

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
