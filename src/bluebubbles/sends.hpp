#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bluebubbles/types.hpp"
#include "bluebubbles/verification.hpp"
#include "clock.hpp"
#include "error.hpp"

namespace vessaro::bluebubbles {

struct SendSettings {
  // `curl`'s limit for the whole transfer; it ends with exit code 28 when reached.
  std::chrono::milliseconds text_time_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds attachment_time_limit{std::chrono::seconds(120)};
  // The chat-history look after a text send timed out.
  VerifySettings verify;
};

// Whether a send can be handed to `curl` whole: `curl` reads its configuration line by line and
// takes a NUL for the end of one, so a value holding one would lose the rest of its line and have
// the next line read into it (a form field or the URL gone). Such a send fails before its `curl`
// runs, with an error naming the value ("chat GUID contains a NUL character"); a caller that
// notes a send before it runs asks first. The two sends below ask themselves too.
Result<void> check_text_send(const BlueBubblesConfig& config);
Result<void> check_attachment_send(const BlueBubblesConfig& config, std::string_view chat_guid,
                                   std::string_view file_path, std::string_view temp_guid);

// The pool of threads on which the `curl` runs block, apart from the async runtime's threads.
boost::asio::thread_pool& blocking_pool();

// The chat a send on the route goes to: an existing chat of the route, else a new one-to-one
// chat GUID ("SMS;-;…" or "iMessage;-;…"). Failed lookups are logged and passed over.
boost::asio::awaitable<Result<std::string>> resolve_send_chat_guid(BlueBubblesConfig config,
                                                                   std::string phone,
                                                                   std::string route);

// Sends a text through `curl`, tagged with `temp_guid`. A request that times out is settled from
// the chat history; an error beginning with "bb_timeout_unverified" means it may have arrived.
// `others` tells that look which copies are other sends'.
boost::asio::awaitable<Result<SendResult>> send_sms_with_temp_guid(
    BlueBubblesConfig config, std::string phone, std::string body, std::string route,
    std::string temp_guid, SendSettings settings = {}, OtherSends others = {});

// The send of `send_sms_with_temp_guid` to a chat already chosen, for a caller that must note the
// chat before the request may reach BlueBubbles. `send_began` bounds the chat-history look after a
// time-out: a copy created well before it is an older message.
boost::asio::awaitable<Result<SendResult>> send_sms_to_chat(
    BlueBubblesConfig config, std::string chat_guid, std::string body, std::string temp_guid,
    Clock::system_time send_began, SendSettings settings = {}, OtherSends others = {});

// As `send_sms_with_temp_guid`, with a fresh temporary GUID.
boost::asio::awaitable<Result<SendResult>> send_sms(BlueBubblesConfig config, std::string phone,
                                                    std::string body, std::string route,
                                                    SendSettings settings = {});

// Sends the file at `file_path` (read by `curl` itself) under the name `file_name`, made safe as
// one file's name (`platform::safe_file_name`).
boost::asio::awaitable<Result<SendResult>> send_attachment(BlueBubblesConfig config,
                                                           std::string phone, std::string file_path,
                                                           std::string file_name, std::string route,
                                                           std::string temp_guid,
                                                           SendSettings settings = {});

// The send of `send_attachment` to a chat already chosen.
boost::asio::awaitable<Result<SendResult>> send_attachment_to_chat(
    BlueBubblesConfig config, std::string chat_guid, std::string file_path, std::string file_name,
    std::string temp_guid, SendSettings settings = {});

// A fresh temporary GUID: a lower-case, hyphenated version-4 UUID.
std::string new_temp_guid();

}  // namespace vessaro::bluebubbles
