#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vessaro::platform {
class SecretStore;
}

namespace vessaro::keychain {

// The application identifier: the service of every item and the name of the data folder.
inline constexpr std::string_view kApplicationId = "com.vessaro.relay";

// Reads that fail for any reason count as absent; undecodable data is a Keychain error.
Result<std::optional<std::string>> get_api_key();
Result<std::optional<std::string>> get_bb_host();
Result<std::optional<std::string>> get_bb_password();
Result<std::optional<std::uint16_t>> get_bb_port();
// Creates "relay_" + a version-4 UUID on first use.
Result<std::string> get_relay_id();
// The secret BlueBubbles must present when it posts to the local webhook: a random URL-safe
// token, created on first use and kept like the relay id. Never log it.
Result<std::string> get_webhook_token();
// A fresh token of the same form, not stored: for a run whose keyring cannot keep one yet.
Result<std::string> new_webhook_token();

Result<void> store_api_key(std::string_view key);
Result<void> store_bb_host(std::string_view host);
Result<void> store_bb_port(std::uint16_t port);
Result<void> store_bb_password(std::string_view password);
Result<void> store_webhook_token(std::string_view token);
Result<void> delete_api_key();

// The backend every operation goes through: the Secret Service in the product, an in-memory
// store in tests. Without a call, the Secret Service backend is used.
void use_store(std::shared_ptr<platform::SecretStore> store);

}  // namespace vessaro::keychain
