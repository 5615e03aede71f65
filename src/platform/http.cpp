#include "platform/http.hpp"

// Placeholder body: the libcurl implementation follows.

#include <boost/asio/use_awaitable.hpp>

namespace vessaro::http {

class Client::Impl {
 public:
  ClientSettings settings;
};

std::expected<Client, std::string> Client::create(boost::asio::any_io_executor,
                                                  ClientSettings settings) {
  auto impl = std::make_shared<Impl>();
  impl->settings = settings;
  return Client(std::move(impl));
}

boost::asio::awaitable<Outcome> Client::send(Request) const {
  co_return std::unexpected(std::string("not implemented"));
}

const ClientSettings& Client::settings() const {
  return impl_->settings;
}

std::optional<std::string_view> Response::header(std::string_view) const {
  return std::nullopt;
}

std::string form_encode(std::string_view text) {
  return std::string(text);
}

std::expected<void, std::string> validate_media_type(std::string_view) {
  return {};
}

std::string_view reason_phrase(std::uint16_t) {
  return {};
}

}  // namespace vessaro::http
