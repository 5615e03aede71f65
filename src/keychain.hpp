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

// What a read makes of a keyring that could not answer (not running yet, locked, an unlock
// prompt dismissed, a D-Bus time-out). A caller that reads again at its next use takes it for an
// absent item, as it takes a missing one; a caller that must not mistake a passing failure for a
// missing item asks for an error, one for which `keyring_unanswered` holds.
enum class IfUnanswered { absent, fail };

// A missing item reads as absent; undecodable data is a Keychain error.
Result<std::optional<std::string>> get_api_key(IfUnanswered unanswered = IfUnanswered::absent);
Result<std::optional<std::string>> get_bb_host(IfUnanswered unanswered = IfUnanswered::absent);
Result<std::optional<std::string>> get_bb_password(IfUnanswered unanswered = IfUnanswered::absent);
Result<std::optional<std::uint16_t>> get_bb_port(IfUnanswered unanswered = IfUnanswered::absent);
// Creates "relay_" + a version-4 UUID when there is no such item. A keyring that could not
// answer is an error: a new id would make this Mac another relay to the cloud.
Result<std::string> get_relay_id();
// The secret BlueBubbles must present when it posts to the local webhook: a random URL-safe
// token, created and kept like the relay id. Never log it.
Result<std::string> get_webhook_token();
// A fresh token of the same form, not stored: for a run whose keyring cannot keep one yet.
Result<std::string> new_webhook_token();

// The error says the keyring could not answer, not that the item is missing or undecodable.
bool keyring_unanswered(const VessaroError& error);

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
