#include "bluebubbles/replies.hpp"

#include <cstdint>

#include "bluebubbles/log.hpp"
#include "json/strict.hpp"
#include "phone.hpp"

namespace vessaro::bluebubbles {
namespace {

using detail::facade_log;

// A dynamic value of a reply; anything that is not JSON, or nested beyond what we read, is null.
nlohmann::json parse_lenient(std::string_view body) {
  return json::parse_lenient(body).value_or(nlohmann::json());
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_phone_like(std::string_view address) {
  if (address.empty()) {
    return false;
  }
  if (address.front() != '+') {
    for (const char c : address) {
      const bool allowed = (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '-';
      if (!allowed) {
        return false;
      }
    }
  }
  std::size_t digits = 0;
  for (const char c : address) {
    digits += (c >= '0' && c <= '9') ? 1 : 0;
  }
  return digits >= 10;
}

bool lists_event(const nlohmann::json& events, std::string_view event) {
  for (const auto& item : events) {
    if (item.is_string() && item.get_ref<const std::string&>() == event) {
      return true;
    }
  }
  return false;
}

// The first handle whose address is a phone number, in reply order, as E.164.
std::optional<std::string> first_phone_handle(const nlohmann::json& document) {
  const nlohmann::json* data = member(document, "data");
  if (data == nullptr || !data->is_array()) {
    return std::nullopt;
  }
  for (const auto& handle : *data) {
    const nlohmann::json* address = member(handle, "address");
    if (address == nullptr || !address->is_string()) {
      continue;
    }
    const auto& text = address->get_ref<const std::string&>();
    if (!is_phone_like(text)) {
      continue;
    }
    if (auto e164 = phone::normalise_to_e164(text)) {
      facade_log("debug", "Active BB phone handle: " + *e164);
      return std::move(*e164);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<ServerInfo, std::string> read_server_info(std::string_view body) {
  const auto decoding = [](std::string what) {
    return std::unexpected("error decoding response body: " + std::move(what));
  };
  auto document = json::parse_strict(body);
  if (!document) {
    return decoding(document.error());
  }
  if (!document->is_object()) {
    return decoding("invalid type: expected struct ServerInfo");
  }
  const nlohmann::json* status = member(*document, "status");
  const nlohmann::json* message = member(*document, "message");
  if (status == nullptr) {
    return decoding("missing field `status`");
  }
  if (message == nullptr) {
    return decoding("missing field `message`");
  }
  const bool status_fits = (status->is_number_unsigned() && status->get<std::uint64_t>() <= 65535);
  if (!status_fits) {
    return decoding("status: invalid value " + compact(*status) + ", expected u16");
  }
  if (!message->is_string()) {
    return decoding("message: invalid type " + compact(*message) + ", expected a string");
  }
  return ServerInfo{static_cast<std::uint16_t>(status->get<std::uint64_t>()),
                    message->get<std::string>()};
}

std::vector<nlohmann::json> read_chat_messages(std::string_view body) {
  const nlohmann::json document = parse_lenient(body);
  const nlohmann::json* data = member(document, "data");
  if (data == nullptr || !data->is_array()) {
    return {};
  }
  return {data->begin(), data->end()};
}

std::expected<bool, std::string> read_availability(std::string_view body) {
  auto document = json::parse_lenient(body);
  if (!document) {
    return std::unexpected("iMessage availability probe returned unparseable JSON: " +
                           std::move(document.error()));
  }
  const nlohmann::json* data = member(*document, "data");
  const nlohmann::json* available = data ? member(*data, "available") : nullptr;
  if (available == nullptr || !available->is_boolean()) {
    return std::unexpected("iMessage availability probe returned unexpected body shape: " +
                           compact(*document));
  }
  return available->get<bool>();
}

std::optional<std::string> read_phone_handle(std::string_view body) {
  return first_phone_handle(parse_lenient(body));
}

WebhookListing read_webhook_listing(std::string_view body, std::string_view our_url) {
  static constexpr std::string_view kEvents[] = {"new-message", "updated-message"};
  WebhookListing listing;
  const nlohmann::json document = parse_lenient(body);
  const nlohmann::json* data = member(document, "data");
  if (data == nullptr || !data->is_array()) {
    return listing;
  }
  listing.webhooks = data->size();
  const nlohmann::json* ours = nullptr;
  for (const auto& hook : *data) {
    const nlohmann::json* url = member(hook, "url");
    if (url != nullptr && url->is_string() && url->get_ref<const std::string&>() == our_url) {
      ours = &hook;
      break;
    }
  }
  if (ours == nullptr) {
    return listing;
  }
  listing.ours = true;
  const nlohmann::json* events = member(*ours, "events");
  listing.complete = events != nullptr && events->is_array() && lists_event(*events, kEvents[0]) &&
                     lists_event(*events, kEvents[1]);
  const nlohmann::json* id = member(*ours, "id");
  if (id != nullptr &&
      (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0))) {
    listing.id = compact(*id);
  }
  return listing;
}

}  // namespace vessaro::bluebubbles
