#include "keychain.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/secret_store.hpp"
#include "utf8.hpp"

namespace vessaro::keychain {
namespace {

constexpr std::string_view kApiKeyAccount = "api_key";
constexpr std::string_view kBbHostAccount = "bluebubbles_host";
constexpr std::string_view kBbPortAccount = "bluebubbles_port";
constexpr std::string_view kBbPasswordAccount = "bluebubbles_password";
constexpr std::string_view kRelayIdAccount = "relay_id";
constexpr std::string_view kWebhookTokenAccount = "webhook_token";

std::mutex store_mutex;
std::shared_ptr<platform::SecretStore> current_store;

// Every operation works on one snapshot of the backend, so a swap in the middle of it cannot
// split a read-then-write across two stores.
std::shared_ptr<platform::SecretStore> store() {
  std::lock_guard lock(store_mutex);
  if (!current_store) {
    current_store = platform::make_libsecret_store();
  }
  return current_store;
}

// Serialises the creation of the relay id and the webhook token: two overlapping first calls
// would otherwise each make a value, and callers would briefly disagree on this Mac's identity.
std::mutex creation_mutex;

// Decimal unsigned 16-bit by the usual rules: an optional "+", then digits only.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) {
    return std::unexpected("cannot parse integer from empty string");
  }
  std::string_view digits = text;
  if (digits.front() == '+' && digits.size() > 1) {
    digits.remove_prefix(1);
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected("invalid digit found in string");
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return static_cast<std::uint16_t>(value);
}

// A missing item reads as absent; only undecodable data, and an unanswered lookup when the
// caller asks, are errors.
Result<std::optional<std::string>> read_text(platform::SecretStore& backend,
                                             std::string_view account, IfUnanswered unanswered) {
  auto found = backend.find(kApplicationId, account);
  if (!found) {
    if (unanswered == IfUnanswered::absent) {
      return std::nullopt;
    }
    return fail(VessaroError::keychain_unanswered(std::move(found.error())));
  }
  if (!*found) {
    return std::nullopt;
  }
  if (auto fault = utf8::first_fault(**found)) {
    return fail(VessaroError::keychain(std::move(*fault)));
  }
  return std::move(*found);
}

Result<void> write(platform::SecretStore& backend, std::string_view account,
                   std::string_view data) {
  if (auto stored = backend.store(kApplicationId, account, data); !stored) {
    return fail(VessaroError::keychain(std::move(stored.error())));
  }
  return {};
}

// Returns the stored value, or, when the keyring says there is no such item, makes one, stores
// it and returns it. A keyring that could not answer may still hold the value: that is an error,
// never a reason to overwrite. A value that could not be stored is not handed out: the next call
// makes another.
template <typename Make>
Result<std::string> get_or_create(std::string_view account, Make make) {
  const auto backend = store();
  auto existing = read_text(*backend, account, IfUnanswered::fail);
  if (!existing) {
    return fail(std::move(existing.error()));
  }
  if (*existing) {
    return std::move(**existing);
  }
  std::lock_guard lock(creation_mutex);
  existing = read_text(*backend, account,
                       IfUnanswered::fail);  // another thread may have made it meanwhile
  if (!existing) {
    return fail(std::move(existing.error()));
  }
  if (*existing) {
    return std::move(**existing);
  }
  auto made = make();
  if (!made) {
    return fail(std::move(made.error()));
  }
  if (auto stored = write(*backend, account, *made); !stored) {
    return fail(std::move(stored.error()));
  }
  return made;
}

Result<std::string> make_relay_id() {
  return "relay_" + boost::uuids::to_string(boost::uuids::random_generator()());
}

// 256 bits from the kernel's CSPRNG, in hex: safe in a URL query as it stands.
Result<std::string> make_webhook_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(VessaroError::keychain(
          fmt::format("could not read random bytes: {}", std::strerror(errno))));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    fmt::format_to(std::back_inserter(token), "{:02x}", b);
  }
  return token;
}

}  // namespace

Result<std::optional<std::string>> get_api_key(IfUnanswered unanswered) {
  return read_text(*store(), kApiKeyAccount, unanswered);
}

Result<std::optional<std::string>> get_bb_host(IfUnanswered unanswered) {
  return read_text(*store(), kBbHostAccount, unanswered);
}

Result<std::optional<std::string>> get_bb_password(IfUnanswered unanswered) {
  return read_text(*store(), kBbPasswordAccount, unanswered);
}

Result<std::optional<std::uint16_t>> get_bb_port(IfUnanswered unanswered) {
  auto text = read_text(*store(), kBbPortAccount, unanswered);
  if (!text) {
    return fail(std::move(text.error()));
  }
  if (!*text) {
    return std::nullopt;
  }
  auto port = parse_port(**text);
  if (!port) {
    return fail(VessaroError::keychain(std::move(port.error())));
  }
  return *port;
}

Result<std::string> get_relay_id() {
  return get_or_create(kRelayIdAccount, make_relay_id);
}

Result<std::string> get_webhook_token() {
  return get_or_create(kWebhookTokenAccount, make_webhook_token);
}

Result<std::string> new_webhook_token() {
  return make_webhook_token();
}

bool keyring_unanswered(const VessaroError& error) {
  const auto* keychain = error.get_if<errors::Keychain>();
  return keychain != nullptr && keychain->unanswered;
}

Result<void> store_api_key(std::string_view key) {
  return write(*store(), kApiKeyAccount, key);
}

Result<void> store_bb_host(std::string_view host) {
  return write(*store(), kBbHostAccount, host);
}

Result<void> store_bb_port(std::uint16_t port) {
  return write(*store(), kBbPortAccount, fmt::format("{}", port));
}

Result<void> store_bb_password(std::string_view password) {
  return write(*store(), kBbPasswordAccount, password);
}

Result<void> store_webhook_token(std::string_view token) {
  return write(*store(), kWebhookTokenAccount, token);
}

Result<void> delete_api_key() {
  if (auto removed = store()->remove(kApplicationId, kApiKeyAccount); !removed) {
    return fail(VessaroError::keychain(std::move(removed.error())));
  }
  return {};
}

void use_store(std::shared_ptr<platform::SecretStore> backend) {
  std::lock_guard lock(store_mutex);
  current_store = std::move(backend);
}

}  // namespace vessaro::keychain
