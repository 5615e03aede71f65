#include "bluebubbles/sends.hpp"

#include <exception>
#include <initializer_list>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "bluebubbles/curl_run.hpp"
#include "bluebubbles/debug_form.hpp"
#include "bluebubbles/log.hpp"
#include "bluebubbles/matching.hpp"
#include "bluebubbles/rest_client.hpp"
#include "json/strict.hpp"
#include "phone.hpp"
#include "platform/private_temp.hpp"
#include "utf8.hpp"

namespace vessaro::bluebubbles {
namespace {

using detail::log_line;
using detail::reply_excerpt;

// Opens the error text of a timed-out attachment send, which sets an unsettled send apart from one
// that was refused.
constexpr std::string_view kTimeoutMarker = "bb_timeout_unverified";
// The exit code `curl` uses when `--max-time` runs out. The request may have reached the server by
// then, so both sends test for it before they treat other non-zero codes as plain failures.
constexpr int kCurlTimedOut = 28;

VessaroError bb_error(std::string text) {
  return VessaroError::bluebubbles(std::move(text));
}

// Used for log lines; invalid UTF-8 is replaced instead of throwing, so logging a reply cannot
// break a send that has already gone out.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Seconds as `curl` reads them: whole seconds, or a decimal fraction for shorter limits.
std::string max_time_argument(std::chrono::milliseconds limit) {
  // 60000 ms gives "60" and 1500 ms gives "1.500". The padding to three digits matters: 50 ms must
  // become "0.050", since "0.50" would be ten times as long. A limit of zero gives "0", which
  // `curl` takes as no limit.
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000);
  }
  return fmt::format("{}.{:03}", limit.count() / 1000, limit.count() % 1000);
}

// The value of a file part, quoted so that `curl` reads a path with ";" or "," as a path.
std::string form_file_value(std::string_view name, std::string_view path) {
  std::string value(name);
  value += "=@\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') {
      value.push_back('\\');
    }
    value.push_back(c);
  }
  value += '"';
  return value;
}

// What one send hands `curl`. Only the fixed options are arguments, which every user of the
// machine can read in its process list; the request data, the form fields and the URL with its
// password go in the configuration on its standard input. "-q" comes first so that no
// `~/.curlrc` adds options of its own (an output file, a proxy, a trace of the URL).
struct CurlCommand {
  std::vector<std::string> arguments;
  std::string configuration;
};

std::vector<std::string> fixed_arguments(std::chrono::milliseconds time_limit) {
  return {"-q", "-s", "-S", "--max-time", max_time_argument(time_limit), "-X", "POST"};
}

// Built outside the coroutines: g++ 12 cannot keep an initializer list in a coroutine frame.
CurlCommand text_send_command(const SendSettings& settings, const std::string& chat,
                              const std::string& body, const std::string& temp_guid,
                              const std::string& url) {
  nlohmann::ordered_json request;
  request["chatGuid"] = chat;
  request["message"] = body;
  request["method"] = "apple-script";
  request["tempGuid"] = temp_guid;
  CurlCommand command{fixed_arguments(settings.text_time_limit), {}};
  for (const char* argument : {"-H", "Content-Type: application/json", "--config", "-"}) {
    command.arguments.emplace_back(argument);
  }
  command.configuration =
      curl_config_line("data-raw", compact(request)) + curl_config_line("url", url);
  return command;
}

// BlueBubbles names the file it writes on the Mac after the `name` field, so the name must not
// reach into another folder there.
CurlCommand attachment_send_command(const SendSettings& settings, const std::string& chat,
                                    const std::string& file_path, const std::string& file_name,
                                    const std::string& temp_guid, const std::string& url) {
  CurlCommand command{fixed_arguments(settings.attachment_time_limit), {}};
  command.arguments.emplace_back("--config");
  command.arguments.emplace_back("-");
  command.configuration =
      curl_config_line("form-string", "chatGuid=" + chat) +
      curl_config_line("form-string", "name=" + platform::safe_file_name(file_name)) +
      curl_config_line("form-string", "tempGuid=" + temp_guid) +
      curl_config_line("form", form_file_value("attachment", file_path)) +
      curl_config_line("url", url);
  return command;
}

struct NamedValue {
  std::string_view field;
  std::string_view value;
};

// Kept out of the coroutines: g++ 12 cannot keep an initializer list in a coroutine frame.
Result<void> refuse_nul(std::initializer_list<NamedValue> values) {
  for (const auto& [field, value] : values) {
    if (value.find('\0') != std::string_view::npos) {
      return fail(bb_error(fmt::format("{} contains a NUL character", field)));
    }
  }
  return {};
}

struct CurlReply {
  int exit_code = 0;
  std::string text;     // the output as it came, as UTF-8
  nlohmann::json body;  // null when the output was not JSON
  std::string stderr_text;
};

// The parameters are taken by value, so the coroutine frame owns them while a pool thread works
// with them. That thread is occupied until `curl` ends.
boost::asio::awaitable<std::expected<CurlRun, std::string>> blocking_curl(
    std::vector<std::string> arguments, std::string input) {
  co_return run_curl_blocking(arguments, input);
}

// Kept out of the coroutine below: g++ 12 mishandles a moved capture inside a coroutine frame.
// A `curl` run cannot be interrupted, so it is not tied to the caller's cancellation: a caller
// cancelled meanwhile would have the pool's thread rethrow the cancellation and end the process.
// The caller still sees it at its next wait.
auto on_blocking_pool(std::vector<std::string> arguments, std::string input) {
  // `as_tuple` delivers an exception from the pool as the first element of a tuple instead of
  // throwing it into the caller, which is what lets `run_curl` turn it into an error value.
  return boost::asio::co_spawn(
      blocking_pool(), blocking_curl(std::move(arguments), std::move(input)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::as_tuple(boost::asio::use_awaitable)));
}

// One `curl` run on the blocking pool.
boost::asio::awaitable<Result<CurlReply>> run_curl(CurlCommand command) {
  auto outcome =
      co_await on_blocking_pool(std::move(command.arguments), std::move(command.configuration));
  std::exception_ptr failure = std::get<0>(outcome);
  std::expected<CurlRun, std::string>& run = std::get<1>(outcome);
  if (failure) {
    std::string reason = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
    }
    co_return fail(bb_error("curl task on the blocking pool failed: " + reason));
  }
  if (!run) {
    co_return fail(bb_error("curl exec: " + run.error()));
  }
  CurlReply reply;
  reply.exit_code = run->exit_code;
  reply.text = utf8::lossy(run->stdout_text);
  reply.body = json::parse_lenient(reply.text).value_or(nlohmann::json());
  reply.stderr_text = utf8::lossy(run->stderr_text);
  co_return reply;
}

// The parts of a reply that decide a send, read without failing: whatever is missing or of the
// wrong type stays at its empty default.
struct ReplyFields {
  // Absent when the reply is not BlueBubbles' envelope: no JSON object with a numeric status.
  std::optional<std::uint64_t> status;
  // Empty when there is no error text. Next to a good status it is only a warning.
  std::string error_message;
  std::optional<std::string> message_guid;
};

constexpr std::string_view kNoStatus =
    "BlueBubbles gave a reply without a status \u2014 not taken as accepted";

// The error may be a plain string or an object with a `message`. For
// {"status":500,"error":{"message":"x"}} the result is status 500 with the text "x"; for
// {"status":500,"error":"x"} it is the same.
ReplyFields read_reply(const nlohmann::json& reply) {
  ReplyFields fields;
  if (!reply.is_object()) {
    return fields;
  }
  if (const auto status = reply.find("status"); status != reply.end()) {
    // A negative number, a fraction or a string such as "200" leaves the status absent, and the
    // senders then report a failure.
    if (status->is_number_unsigned()) {
      fields.status = status->get<std::uint64_t>();
    }
  }
  if (const auto error = reply.find("error"); error != reply.end()) {
    // Starts at `error` itself and moves inward only if there is an inner message. An object
    // without one stays selected, is not a string and leaves the text empty.
    const nlohmann::json* message = &*error;
    if (error->is_object()) {
      if (const auto inner = error->find("message"); inner != error->end()) {
        message = &*inner;
      }
    }
    if (message->is_string()) {
      fields.error_message = message->get<std::string>();
    }
  }
  if (const auto data = reply.find("data"); data != reply.end() && data->is_object()) {
    if (const auto guid = data->find("guid"); guid != data->end() && guid->is_string()) {
      fields.message_guid = guid->get<std::string>();
    }
  }
  return fields;
}

}  // namespace

// The text goes as JSON, which writes a NUL as an escape; only the host is pasted into the URL
// line as it is (the password is percent-encoded, the port a number).
Result<void> check_text_send(const BlueBubblesConfig& config) {
  return refuse_nul({{"BlueBubbles host", config.host}});
}

// The name is made safe on its way into the form, a NUL included.
Result<void> check_attachment_send(const BlueBubblesConfig& config, std::string_view chat_guid,
                                   std::string_view file_path, std::string_view temp_guid) {
  return refuse_nul({{"BlueBubbles host", config.host},
                     {"chat GUID", chat_guid},
                     {"temporary GUID", temp_guid},
                     {"file path", file_path}});
}

// The pool is created at the first send. At process exit its destructor joins the threads, so a
// `curl` run still in progress is waited for.
boost::asio::thread_pool& blocking_pool() {
  // The outbound loop sends one message at a time and the window's commands rarely more than one:
  // a few threads carry every `curl` that can run at once, and a further one waits its turn.
  static boost::asio::thread_pool pool(4);
  return pool;
}

// The generator is not safe to share between threads, so each thread has its own and no lock is
// needed.
std::string new_temp_guid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// Tries the possible chat GUIDs in order and takes the first with messages on the wanted route.
// Only an invalid phone number is an error: a failed lookup is logged and the next candidate
// tried, so a send can go ahead even when no lookup worked.
boost::asio::awaitable<Result<std::string>> resolve_send_chat_guid(BlueBubblesConfig config,
                                                                   std::string phone,
                                                                   std::string route) {
  const auto e164 = phone::normalise_to_e164(phone);
  if (!e164) {
    co_return fail(bb_error("Invalid phone number: " + e164.error()));
  }
  for (const std::string_view prefix : candidate_chat_prefixes(route)) {
    const std::string candidate = one_to_one_chat_guid(prefix, *e164);
    // One message is enough: it proves that the chat exists, and it names the chat it belongs to.
    auto newest = co_await list_recent_chat_messages(config, candidate, 1);
    if (!newest) {
      log_line("WARN", fmt::format("Chat lookup {} failed: {}", candidate, newest.error()));
      continue;
    }
    if (newest->empty()) {
      continue;
    }
    // The GUID written on the message is preferred to the one built here, and the candidate serves
    // only when the message has none. Since the two can differ, the route is checked on the chosen
    // GUID, so that an SMS send does not end up in an iMessage chat.
    const std::string chosen = chat_guid_on_message(newest->front()).value_or(candidate);
    if (chat_matches_route(chosen, route)) {
      log_line("INFO", fmt::format("Resolved chat for {}: chose {}", *e164, chosen));
      co_return chosen;
    }
    log_line("INFO", fmt::format("Chat {} is not the {} route for {}", chosen, route, *e164));
  }
  // With no usable chat the GUID is built from the address: route "sms" and +15550100199 give
  // "SMS;-;+15550100199".
  std::string fallback = one_to_one_chat_guid(is_sms_route(route) ? "SMS" : "iMessage", *e164);
  log_line("INFO", fmt::format("No existing {} chat for {}: chose {}", route, *e164, fallback));
  co_return fallback;
}

boost::asio::awaitable<Result<SendResult>> send_sms_with_temp_guid(
    BlueBubblesConfig config, std::string phone, std::string body, std::string route,
    std::string temp_guid, SendSettings settings, OtherSends others) {
  auto chat = co_await resolve_send_chat_guid(config, phone, route);
  if (!chat) {
    co_return fail(std::move(chat.error()));
  }
  const auto began = SystemClock::instance().system_now();
  co_return co_await send_sms_to_chat(std::move(config), std::move(*chat), std::move(body),
                                      std::move(temp_guid), began, std::move(settings),
                                      std::move(others));
}

boost::asio::awaitable<Result<SendResult>> send_sms_to_chat(
    BlueBubblesConfig config, std::string chat_guid, std::string body, std::string temp_guid,
    Clock::system_time send_began, SendSettings settings, OtherSends others) {
  if (auto sendable = check_text_send(config); !sendable) {
    co_return fail(std::move(sendable.error()));
  }
  const std::string url =
      base_url(config) + "/api/v1/message/text?password=" + percent_encode(config.password);
  log_line("INFO", fmt::format("Sending: chatGuid={} method=apple-script tempGuid={}", chat_guid,
                               temp_guid));

  auto run = co_await run_curl(text_send_command(settings, chat_guid, body, temp_guid, url));
  if (!run) {
    co_return fail(std::move(run.error()));
  }
  log_line("DEBUG",
           fmt::format("Response: exit={} body={}", run->exit_code, reply_excerpt(run->text)));

  if (run->exit_code == kCurlTimedOut) {
    log_line("WARN",
             "curl timed out \u2014 verifying via BB message query as last-resort fallback "
             "(webhook-based ack is the primary path)...");
    co_return co_await verify_message_sent_with_retries(
        config, chat_guid, body, temp_guid, send_began, settings.verify, std::move(others));
  }
  if (run->exit_code != 0) {
    co_return fail(
        bb_error(fmt::format("curl failed (exit {}): {}", run->exit_code, run->stderr_text)));
  }
  ReplyFields fields = read_reply(run->body);
  // Whatever answered may have passed the request on, so this is a failed request to settle,
  // never a send to report as made.
  if (!fields.status) {
    co_return fail(bb_error(std::string(kNoStatus)));
  }
  if (*fields.status > 399) {
    co_return fail(bb_error(fmt::format("BlueBubbles rejected message (status {}): {}",
                                        *fields.status, fields.error_message)));
  }
  if (!fields.error_message.empty()) {
    log_line("WARN", "Success with warning: " + fields.error_message);
  }
  SendResult result{temp_guid, std::move(fields.message_guid), parse_actual_service(run->body)};
  log_line("INFO", fmt::format("Message accepted: chatGuid={} status={} guid={} service={}",
                               chat_guid, *fields.status, debug_form(result.message_guid),
                               debug_form(result.actual_service)));
  co_return result;
}

// Makes a fresh temporary GUID that the caller learns only from the result. A caller that must
// know it beforehand, to recognise a copy arriving during the send, uses
// `send_sms_with_temp_guid`.
boost::asio::awaitable<Result<SendResult>> send_sms(BlueBubblesConfig config, std::string phone,
                                                    std::string body, std::string route,
                                                    SendSettings settings) {
  co_return co_await send_sms_with_temp_guid(std::move(config), std::move(phone), std::move(body),
                                             std::move(route), new_temp_guid(), settings);
}

// Follows the same steps as a text send, but takes no start time, since nothing is looked up after
// a time-out.
boost::asio::awaitable<Result<SendResult>> send_attachment(BlueBubblesConfig config,
                                                           std::string phone, std::string file_path,
                                                           std::string file_name, std::string route,
                                                           std::string temp_guid,
                                                           SendSettings settings) {
  auto chat = co_await resolve_send_chat_guid(config, phone, route);
  if (!chat) {
    co_return fail(std::move(chat.error()));
  }
  co_return co_await send_attachment_to_chat(std::move(config), std::move(*chat),
                                             std::move(file_path), std::move(file_name),
                                             std::move(temp_guid), std::move(settings));
}

boost::asio::awaitable<Result<SendResult>> send_attachment_to_chat(
    BlueBubblesConfig config, std::string chat_guid, std::string file_path, std::string file_name,
    std::string temp_guid, SendSettings settings) {
  if (auto sendable = check_attachment_send(config, chat_guid, file_path, temp_guid); !sendable) {
    co_return fail(std::move(sendable.error()));
  }
  const std::string url =
      base_url(config) + "/api/v1/message/attachment?password=" + percent_encode(config.password);
  log_line("INFO", fmt::format("Sending attachment: chatGuid={} file={}", chat_guid, file_name));

  auto run = co_await run_curl(
      attachment_send_command(settings, chat_guid, file_path, file_name, temp_guid, url));
  if (!run) {
    co_return fail(std::move(run.error()));
  }
  log_line("DEBUG", fmt::format("Attachment response: exit={} body={}", run->exit_code,
                                reply_excerpt(run->text)));

  if (run->exit_code == kCurlTimedOut) {
    log_line("WARN",
             "Attachment send: curl timed out \u2014 webhook-based confirmation is the primary "
             "path; if no webhook arrives the relay will ack as UNCERTAIN");
    co_return fail(bb_error(fmt::format(
        "{}: BB attachment POST timed out \u2014 pending webhook confirmation", kTimeoutMarker)));
  }
  if (run->exit_code != 0) {
    co_return fail(bb_error(
        fmt::format("attachment curl failed (exit {}): {}", run->exit_code, run->stderr_text)));
  }
  ReplyFields fields = read_reply(run->body);
  // Whatever answered may have passed the request on, so this is a failed request to settle,
  // never a send to report as made.
  if (!fields.status) {
    co_return fail(bb_error(std::string(kNoStatus)));
  }
  if (*fields.status > 399) {
    co_return fail(bb_error(fmt::format("BlueBubbles rejected attachment (status {}): {}",
                                        *fields.status, fields.error_message)));
  }
  SendResult result{temp_guid, std::move(fields.message_guid), parse_actual_service(run->body)};
  log_line("INFO", fmt::format("Attachment accepted: chatGuid={} status={} guid={} service={}",
                               chat_guid, *fields.status, debug_form(result.message_guid),
                               debug_form(result.actual_service)));
  co_return result;
}

}  // namespace vessaro::bluebubbles
