#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bluebubbles/matching.hpp"
#include "bluebubbles/types.hpp"
#include "clock.hpp"
#include "error.hpp"

namespace vessaro::bluebubbles {

// The two waits before the chat-history attempts that settle a timed-out text send.
struct VerifySettings {
  std::chrono::milliseconds first_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds second_wait{std::chrono::seconds(15)};
};

// BlueBubbles runs on this machine and its clock: a copy of a send is created after the send
// began, so an older message with the same text is an earlier send (or one typed on the Mac),
// never this one. Another send of the same text that began this much before or after a send may
// still have made a copy found for it.
inline constexpr std::chrono::seconds kSentCopyLeeway{3};

// The earliest creation time (milliseconds since the epoch) a copy of a send that began at
// `send_began` may carry: the millisecond it began in.
std::int64_t copy_created_not_before(Clock::system_time send_began);

// Every search below accepts a copy only by our temporary GUID, or by its text when it carries no
// other temporary GUID, was created no earlier than `copy_created_not_before(send_began)` and is
// not known to be another send's (`others`).

// One look for a send's copy: the copy that is the send's, or else one found by its text that
// another send of the same text may have made, which proves nothing either way.
struct CopyLook {
  std::optional<SendResult> copy;
  std::optional<SendResult> shared;

  friend bool operator==(const CopyLook&, const CopyLook&) = default;
};

// After a send request failed: looks once in each chat the route could have used for our copy.
// Neither member set when every lookup that worked found none; the last lookup's error when none
// worked.
boost::asio::awaitable<Result<CopyLook>> locate_sent_copy(BlueBubblesConfig config,
                                                          std::string phone, std::string body,
                                                          std::string temp_guid, std::string route,
                                                          Clock::system_time send_began,
                                                          OtherSends others = {});

// One look at the newest 25 messages of the chat; the copy's `message_guid` is its `guid`
// unchanged. Fails only when the request could not be made.
boost::asio::awaitable<Result<CopyLook>> verify_message_sent(
    BlueBubblesConfig config, std::string chat_guid, std::string body, std::string temp_guid,
    Clock::system_time send_began, OtherSends others = {});

// Two looks, after the two waits. Not found, or found only as a copy another send may have made,
// ends in an error beginning with the marker "bb_timeout_unverified".
boost::asio::awaitable<Result<SendResult>> verify_message_sent_with_retries(
    BlueBubblesConfig config, std::string chat_guid, std::string body, std::string temp_guid,
    Clock::system_time send_began, VerifySettings settings = {}, OtherSends others = {});

}  // namespace vessaro::bluebubbles
