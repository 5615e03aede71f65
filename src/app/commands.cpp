/*
 * Runs a command given by name with arguments as JSON text, and hands its result, JSON text or an
 * error text, to a reply callback. dispatch_command finds the name in kCommands and spawns
 * run_command on the program's executor, which parses the arguments, wraps them in Args and awaits
 * the command. A command with arguments reads them all, checks Args::error() once, and only then
 * touches the keyring, the network or the shared relay state. Failures travel back through the
 * refuse overloads, and an exception becomes an error reply when the coroutine ends.
 */
#include "app/commands.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "address.hpp"
#include "bluebubbles/rest_client.hpp"
#include "bluebubbles/sends.hpp"
#include "json/reader.hpp"
#include "json/strict.hpp"
#include "json/writer.hpp"
#include "kestrun_api/client.hpp"
#include "kestrun_api/operations.hpp"
#include "kestrun_api/wire_types.hpp"
#include "keychain.hpp"
#include "log_capture.hpp"

namespace vessaro::app {

namespace {

namespace asio = boost::asio;
using Outcome = CommandOutcome;

constexpr std::string_view kNoApiKey = "No API key configured";
constexpr std::uint64_t kDefaultLogLimit = 500;
constexpr std::uint32_t kDefaultHistoryLimit = 50;
constexpr std::string_view kDefaultMessageType = "auto";
constexpr std::string_view kDefaultAttachmentName = "attachment";

// The arguments of one call. Like the JSON record readers, it keeps the first error and reads
// empty values after it, so a command reads all its arguments and then checks once.
class Args {
 public:
  Args(std::string command, nlohmann::json object)
      : command_(std::move(command)), object_(std::move(object)) {}

  template <typename T>
  T required(std::string_view key) {
    const nlohmann::json* member = find(key);
    if (member == nullptr) {
      // For a missing port the full text reads: invalid args `port` for command
      // `configure_bluebubbles`: command configure_bluebubbles missing required key port.
      complain(key, fmt::format("command {} missing required key {}", command_, key));
      // An empty value stands in for the missing one, so the caller must check error() before it
      // uses any argument.
      return T{};
    }
    return read<T>(key, *member).value_or(T{});
  }

  // Absent and null both read as absent.
  template <typename T>
  std::optional<T> optional(std::string_view key) {
    const nlohmann::json* member = find(key);
    if (member == nullptr || member->is_null()) {
      return std::nullopt;
    }
    // A value of the wrong type also comes back as absent, but with the error set. A caller's
    // value_or default therefore hides nothing as long as error() is checked afterwards.
    return read<T>(key, *member);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The pointer leads into object_, so it is good only while this Args lives and the object is
  // unchanged.
  const nlohmann::json* find(std::string_view key) const {
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }

  template <typename T>
  std::optional<T> read(std::string_view key, const nlohmann::json& member) {
    // Once an argument has failed, later ones are not converted at all; the command is going to be
    // refused anyway.
    if (error_) {
      return std::nullopt;
    }
    auto value = json::read_value<T>(member);
    if (!value) {
      complain(key, value.error().text());
      return std::nullopt;
    }
    return std::move(*value);
  }

  void complain(std::string_view key, std::string_view complaint) {
    if (!error_) {
      error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, complaint);
    }
  }

  std::string command_;
  nlohmann::json object_;
  std::optional<std::string> error_;
};

// std::unexpected converts to any std::expected with a string error, so the same helper serves
// read_api_key and parse_args as well as the commands.
std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

std::unexpected<std::string> refuse(const VessaroError& error) {
  return std::unexpected(error.display());
}

// Replies are JSON text, so a command with nothing to return answers with the literal null, not
// with an empty string.
std::string null_json() {
  return "null";
}

std::string string_json(const std::string& text) {
  return json::to_compact_text(nlohmann::json(text));
}

std::string optional_string_json(const std::optional<std::string>& text) {
  return text ? string_json(*text) : null_json();
}

// The key is read from the credential store at every use, so a key saved in the UI counts at
// once; a lookup that fails for any reason other than undecodable data reads as no key.
std::expected<std::string, std::string> read_api_key() {
  auto key = keychain::get_api_key();
  if (!key) {
    return refuse(key.error());
  }
  // The result has two layers: the outer one fails when the lookup reports an error, the inner one
  // is empty when there is no key. Each gets its own refusal, and the double dereference below is
  // valid only after both tests.
  if (!key->has_value()) {
    return refuse(std::string(kNoApiKey));
  }
  return std::move(**key);
}

// ---- the fourteen commands -------------------------------------------------------------------

asio::awaitable<Outcome> get_logs(AppHandle, Args args) {
  const auto limit = args.optional<std::uint64_t>("limit").value_or(kDefaultLogLimit);
  if (args.error()) {
    co_return refuse(*args.error());
  }
  co_return log_capture::to_json(log_capture::get_logs(static_cast<std::size_t>(limit)));
}

asio::awaitable<Outcome> clear_logs(AppHandle, Args) {
  log_capture::clear_logs();
  co_return null_json();
}

asio::awaitable<Outcome> get_api_key(AppHandle, Args) {
  auto key = keychain::get_api_key();
  if (!key) {
    co_return refuse(key.error());
  }
  co_return optional_string_json(*key);
}

asio::awaitable<Outcome> save_api_key(AppHandle app, Args args) {
  const auto key = args.required<std::string>("key");
  if (args.error()) {
    co_return refuse(*args.error());
  }
  // Stored exactly as typed: the cloud is the judge of a key, at the next ping.
  if (auto stored = keychain::store_api_key(key); !stored) {
    co_return refuse(stored.error());
  }
  // Reached only after the key has been stored, so a failed save leaves the recorded
  // authentication error standing.
  app.state.clear_auth_error();
  co_return null_json();
}

// Only the credential store changes here; the relay state is not touched.
asio::awaitable<Outcome> clear_api_key(AppHandle, Args) {
  if (auto removed = keychain::delete_api_key(); !removed) {
    co_return refuse(removed.error());
  }
  co_return null_json();
}

asio::awaitable<Outcome> ping_kestrun(AppHandle app, Args) {
  auto key = read_api_key();
  if (!key) {
    co_return refuse(std::move(key.error()));
  }
  auto relay_id = keychain::get_relay_id();
  if (!relay_id) {
    co_return refuse(relay_id.error());
  }
  // A ping from the UI only asks; the ping loop is the one that reacts to a refused key.
  auto ping = co_await kestrun_api::ping(std::move(*key), std::move(*relay_id), std::nullopt);
  if (!ping) {
    co_return refuse(ping.error());
  }
  // Only a successful ping updates the organisation's details; after a failed one the state keeps
  // what it had.
  app.state.update_org_info(*ping);
  co_return kestrun_api::to_json(*ping);
}

asio::awaitable<Outcome> set_base_url(AppHandle app, Args args) {
  auto url = args.required<std::string>("url");
  if (args.error()) {
    co_return refuse(*args.error());
  }
  // Checked before the state is touched, so a refused URL leaves the one in use as it was.
  if (const auto fault = kestrun_api::base_url_fault(url)) {
    co_return refuse(fmt::format("Base URL refused: {}", *fault));
  }
  app.state.set_base_url(std::move(url));
  co_return null_json();
}

asio::awaitable<Outcome> get_relay_status(AppHandle app, Args) {
  auto status = app.state.get_status();
  if (!status) {
    co_return refuse(status.error());
  }
  co_return relay::to_json(*status);
}

asio::awaitable<Outcome> configure_bluebubbles(AppHandle app, Args args) {
  auto host = args.required<std::string>("host");
  const auto port = args.required<std::uint16_t>("port");
  auto password = args.required<std::string>("password");
  if (args.error()) {
    co_return refuse(*args.error());
  }
  // The host goes into the URL that carries the password, so it must be nothing but a host;
  // beyond that the health check is the test of the settings.
  if (const auto fault = address::host_fault(host)) {
    co_return refuse(fmt::format("BlueBubbles host refused: {}", *fault));
  }
  bluebubbles::BlueBubblesConfig config{
      .host = std::move(host), .password = std::move(password), .port = port};
  // The check comes before the first store, so settings that do not reach a working server
  // overwrite nothing in the keyring.
  if (auto health = co_await bluebubbles::health_check(config); !health) {
    co_return refuse(fmt::format("BlueBubbles connection failed: {}", health.error()));
  }
  if (auto stored = keychain::store_bb_host(config.host); !stored) {
    co_return refuse(stored.error());
  }
  if (auto stored = keychain::store_bb_port(config.port); !stored) {
    co_return refuse(stored.error());
  }
  if (auto stored = keychain::store_bb_password(config.password); !stored) {
    co_return refuse(stored.error());
  }
  // Reached only when the health check and all three stores have succeeded; any earlier return
  // leaves the running relay with its previous settings. The config is moved away here, so the
  // stores above have to read its fields first.
  app.state.set_bb_config(std::move(config));
  app.state.set_bb_connected(true);
  co_return null_json();
}

asio::awaitable<Outcome> fetch_leads(AppHandle, Args args) {
  auto flow_id = args.optional<std::string>("flowId");
  // Kept optional to the end, so that a filter left out is passed on as absent and not as false.
  const auto needs_reply = args.optional<bool>("needsReply");
  if (args.error()) {
    co_return refuse(*args.error());
  }
  auto key = read_api_key();
  if (!key) {
    co_return refuse(std::move(key.error()));
  }
  auto leads = co_await kestrun_api::get_leads(std::move(*key), std::move(flow_id), needs_reply);
  if (!leads) {
    co_return refuse(leads.error());
  }
  co_return kestrun_api::to_json(*leads);
}

asio::awaitable<Outcome> fetch_message_history(AppHandle, Args args) {
  auto flow_id = args.required<std::string>("flowId");
  auto lead_id = args.required<std::string>("leadId");
  const auto limit = args.optional<std::uint32_t>("limit").value_or(kDefaultHistoryLimit);
  if (args.error()) {
    co_return refuse(*args.error());
  }
  // The key is looked up after the argument check, so a malformed call is reported as such even
  // when no key is configured.
  auto key = read_api_key();
  if (!key) {
    co_return refuse(std::move(key.error()));
  }
  auto history = co_await kestrun_api::get_message_history(std::move(*key), std::move(flow_id),
                                                           std::move(lead_id), limit);
  if (!history) {
    co_return refuse(history.error());
  }
  co_return kestrun_api::to_json(*history);
}

asio::awaitable<Outcome> get_pending_outbound(AppHandle, Args) {
  auto key = read_api_key();
  if (!key) {
    co_return refuse(std::move(key.error()));
  }
  auto relay_id = keychain::get_relay_id();
  if (!relay_id) {
    co_return refuse(relay_id.error());
  }
  // Only a look at the queue: nothing is sent, acknowledged or recorded.
  auto pending = co_await kestrun_api::get_outbound_pending(std::move(*key), std::move(*relay_id));
  if (!pending) {
    co_return refuse(pending.error());
  }
  co_return kestrun_api::to_json(*pending);
}

// The two send commands bypass the relay's bookkeeping: no pending entry, counters or events.
// Only the relay's searches for sent copies learn of them: a copy of the same text is not taken
// for a relay send's while a window send of it is under way, nor once it is known to be the
// window's.
asio::awaitable<Outcome> send_message_via_bb(AppHandle app, Args args) {
  auto phone = args.required<std::string>("phone");
  auto body = args.required<std::string>("body");
  auto type = args.optional<std::string>("msgType").value_or(std::string(kDefaultMessageType));
  if (args.error()) {
    co_return refuse(*args.error());
  }
  auto config = app.state.bluebubbles_config();
  if (!config) {
    co_return refuse(config.error());
  }
  // One GUID plays two parts: it goes out with the send, and it makes up the owner name under
  // which the relay state knows this send.
  const auto temp_guid = bluebubbles::new_temp_guid();
  const auto owner = relay::window_send_owner(temp_guid);
  const auto began = app.state.clock().system_now();
  // Registered before the first wait, so that a relay search running during the send already sees
  // it. The same start time goes to both calls.
  app.state.begin_text_send(owner, phone, body, began);
  // Has to be built here, while phone and body still hold their text; the send below moves them
  // away.
  auto others = app.state.other_sends(owner, phone, body, began);
  auto sent = co_await bluebubbles::send_sms_with_temp_guid(
      std::move(*config), std::move(phone), std::move(body), std::move(type), temp_guid,
      app.settings->sends, std::move(others));
  // Called for success and failure alike, before the refusal below can return, so that the send
  // does not stay registered as under way. After a failure the message may still have gone out,
  // hence the mark that a copy can turn up late.
  app.state.end_text_send(owner, sent ? sent->message_guid : std::nullopt,
                          sent ? relay::LateCopies::None : relay::LateCopies::Possible);
  if (!sent) {
    co_return refuse(sent.error());
  }
  // A send can succeed without a message GUID; the reply is then null, which is not an error.
  co_return optional_string_json(sent->message_guid);
}

asio::awaitable<Outcome> send_media_via_bb(AppHandle app, Args args) {
  auto phone = args.required<std::string>("phone");
  auto file_path = args.required<std::string>("filePath");
  auto file_name =
      args.optional<std::string>("filename").value_or(std::string(kDefaultAttachmentName));
  auto type = args.optional<std::string>("msgType").value_or(std::string(kDefaultMessageType));
  if (args.error()) {
    co_return refuse(*args.error());
  }
  auto config = app.state.bluebubbles_config();
  if (!config) {
    co_return refuse(config.error());
  }
  const auto temp_guid = bluebubbles::new_temp_guid();
  auto sent = co_await bluebubbles::send_attachment(
      std::move(*config), std::move(phone), std::move(file_path), std::move(file_name),
      std::move(type), temp_guid, app.settings->sends);
  if (!sent) {
    co_return refuse(sent.error());
  }
  // No begin and end pair surrounds this send as it does a text send. The state only learns whose
  // copy the GUID is, and only when the reply named one.
  if (sent->message_guid) {
    app.state.note_copy_owner(*sent->message_guid, relay::window_send_owner(temp_guid));
  }
  co_return optional_string_json(sent->message_guid);
}

// ---- dispatch ---------------------------------------------------------------------------------

using Command = asio::awaitable<Outcome> (*)(AppHandle, Args);

// The names are what dispatch_command compares, exactly and with case. The array size must follow
// the entries: one too large would leave an entry with an empty name and a null function, which an
// empty command name would then match.
constexpr std::array<std::pair<std::string_view, Command>, 14> kCommands{{
    {"get_logs", get_logs},
    {"clear_logs", clear_logs},
    {"get_api_key", get_api_key},
    {"save_api_key", save_api_key},
    {"clear_api_key", clear_api_key},
    {"ping_kestrun", ping_kestrun},
    {"set_base_url", set_base_url},
    {"get_relay_status", get_relay_status},
    {"configure_bluebubbles", configure_bluebubbles},
    {"fetch_leads", fetch_leads},
    {"fetch_message_history", fetch_message_history},
    {"get_pending_outbound", get_pending_outbound},
    {"send_message_via_bb", send_message_via_bb},
    {"send_media_via_bb", send_media_via_bb},
}};

// The call's argument object; a call without arguments reads as an empty one.
std::expected<nlohmann::json, std::string> parse_args(std::string_view command,
                                                      std::string_view args_json) {
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return nlohmann::json::object();
  }
  auto parsed = json::parse_strict(args_json);
  if (!parsed) {
    return refuse(fmt::format("invalid args for command `{}`: {}", command, parsed.error()));
  }
  // A literal null counts as a call without arguments, just like blank text. Any other value that
  // is not an object, such as [1], is refused below, so Args can rely on holding an object.
  if (parsed->is_null()) {
    return nlohmann::json::object();
  }
  if (!parsed->is_object()) {
    return refuse(fmt::format("invalid args for command `{}`: {}", command,
                              json::invalid_type(*parsed, "a map").message));
  }
  return std::move(*parsed);
}

// The strings are taken by value because the coroutine outlives the call that spawned it, while
// the views given to dispatch_command may not. Bad arguments therefore come back through the reply
// and not through dispatch_command's return value.
asio::awaitable<Outcome> run_command(AppHandle app, Command command, std::string name,
                                     std::string args_json) {
  auto args = parse_args(name, args_json);
  if (!args) {
    co_return refuse(std::move(args.error()));
  }
  // The name is moved only here, after parse_args has used it for its error texts.
  co_return co_await command(std::move(app), Args(std::move(name), std::move(*args)));
}

}  // namespace

// False means that no such command exists and that the reply is dropped without being called. True
// says only that the command was spawned; its success or failure arrives through the reply.
bool dispatch_command(const AppHandle& app, std::string_view name, std::string_view args_json,
                      CommandReplyFn reply) {
  const auto* found = std::find_if(kCommands.begin(), kCommands.end(),
                                   [&](const auto& entry) { return entry.first == name; });
  if (found == kCommands.end()) {
    return false;
  }
  asio::co_spawn(app.executor,
                 run_command(app, found->second, std::string(name), std::string(args_json)),
                 [reply = std::move(reply)](std::exception_ptr failure, Outcome outcome) {
                   // When the command threw, `outcome` is merely a default-constructed value, so
                   // the exception has to be looked at first. Both branches call the reply, so a
                   // caller waiting for an answer also gets one after an exception.
                   if (!failure) {
                     reply(std::move(outcome));
                     return;
                   }
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& error) {
                     reply(refuse(fmt::format("internal error: {}", error.what())));
                   } catch (...) {
                     reply(refuse(std::string("internal error")));
                   }
                 });
  return true;
}

// The text for a name that dispatch_command does not know; it is kept apart because that function
// reports the case only by returning false.
std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace vessaro::app
