#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bluebubbles/sends.hpp"
#include "bluebubbles/types.hpp"
#include "error.hpp"
#include "kestrun_api/wire_types.hpp"
#include "relay/ack.hpp"
#include "relay/outbound/send_record.hpp"
#include "relay/state.hpp"

namespace vessaro::relay {

// The marker texts by which the loop classifies what the sender returned.
inline constexpr std::string_view kImessageGatedSkip = "imessage_gated_skip";
inline constexpr std::string_view kSendUnconfirmed = "bb_send_unconfirmed";
inline constexpr std::string_view kTimeoutUnverified = "bb_timeout_unverified";
// The whole text of the `Other` error for a message that was not sent because the record of
// sends could not note it first: nothing went out and nothing was acknowledged.
inline constexpr std::string_view kSendNotRecorded = "send_not_recorded";

struct OutboundSenderSettings {
  // `curl`'s limits and the chat-history waits after a timed-out text send.
  bluebubbles::SendSettings sends = {};
  // The whole download of one attachment from the URL the cloud names.
  std::chrono::milliseconds attachment_download_timeout{std::chrono::seconds(300)};
  // The cloud takes no upload above 100 MiB, so a link that serves more is not one of its files.
  std::size_t attachment_download_limit = 104'857'600;
  // Where each attachment's private folder is made; absent: the system's temporary directory.
  std::optional<std::filesystem::path> attachment_folder_parent = {};
  AckSettings ack = {};
};

// Sends one queued message through BlueBubbles (text first, then its attachments) and
// acknowledges it to the cloud exactly once, whatever happens. A send that may have reached
// BlueBubbles is never repeated: its fate is settled from the webhook path or the chat history,
// and otherwise reported as "uncertain". On success the result's `temp_guid` is empty. The one
// exception to the acknowledgement: a message that the record of sends could not note before its
// first `curl` run is neither sent nor acknowledged, and the result is the `Other` error
// "send_not_recorded", so that the cloud offers it again.
boost::asio::awaitable<Result<bluebubbles::SendResult>> process_outbound_message(
    std::string api_key, std::string relay_id, kestrun_api::OutboundMessage message,
    std::optional<bluebubbles::BlueBubblesConfig> settings, RelayState state,
    OutboundSenderSettings sender_settings = {});

// What became of a recorded send that was cut short (the process ended while it was under way),
// read from its chat: a copy found (by the send's temporary GUID, or by its text when created
// after the send began and not another send's, see `others`) makes it "sent" with the copy's
// GUID; none, or only one that another send of the text may have made, makes it "uncertain". A
// text found with attachments still to go is "uncertain" too. Fails only when the chat cannot be
// read.
boost::asio::awaitable<Result<RecordedOutcome>> settle_interrupted_send(
    bluebubbles::BlueBubblesConfig config, RecordedSend send, bluebubbles::OtherSends others = {});

// The start of the name of each attachment's private folder in the temporary directory; start-up
// removes those that a run which is gone left behind.
inline constexpr std::string_view kAttachmentFolderPrefix = "vessaro-attachments-";

// "vessaro_{name}" with the name made safe (`platform::safe_file_name`), so a name from the cloud
// always stays one file inside the attachment's folder; shortened to 255 bytes, the longest name
// a file system takes, when it is longer. BlueBubbles receives it as the file's name.
std::string temp_attachment_file_name(std::string_view name);

}  // namespace vessaro::relay
