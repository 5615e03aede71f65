#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vessaro::platform {

// The text of a delete that found nothing, the same for every backend so the user reads one
// wording whichever store is in use.
inline constexpr std::string_view kSecretNotFound =
    "The specified item could not be found in the keychain.";

// Generic-password items addressed by (service, account). Errors are the backend's own
// description of the failure; callers add their prefix. Safe to call from any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's bytes exactly as stored, or nullopt when the store says there is no such item. An
  // error means the store could not answer (not running, locked, a time-out): the item may exist.
  virtual std::expected<std::optional<std::string>, std::string> find(std::string_view service,
                                                                      std::string_view account) = 0;
  // Adds the item, or replaces the data of the existing one.
  virtual std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                                 std::string_view data) = 0;
  // Removes the item; a missing item is an error (kSecretNotFound).
  virtual std::expected<void, std::string> remove(std::string_view service,
                                                  std::string_view account) = 0;
};

// The Secret Service of the user's session (gnome-keyring, KWallet, …) through libsecret.
std::shared_ptr<SecretStore> make_libsecret_store();

}  // namespace vessaro::platform
