#include <libsecret/secret.h>

#include <string>

#include "platform/secret_store.hpp"

namespace vessaro::platform {
namespace {

// One schema for every item: like a generic password, an item is found by its service and its
// account and by nothing else.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.vessaro.relay.GenericPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes ownership of the error and turns it into our text. Errors that come over D-Bus carry
// the remote error name in front of the message; the user needs the message only.
std::string take_message(GError* error) {
  if (error == nullptr) {
    return "unknown Secret Service failure";
  }
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : "";
  if (text.empty()) {
    text = "Secret Service error " + std::to_string(error->code);
  }
  g_error_free(error);
  return text;
}

// The lookup hands back the bytes as stored, so data that is not UTF-8 reaches the caller to be
// reported instead of being dropped on the way. Nothing found reads as absent here.
std::expected<std::optional<std::string>, std::string> lookup(const std::string& service,
                                                              const std::string& account) {
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                         service.c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) {
      secret_value_unref(value);
    }
    return std::unexpected(take_message(error));
  }
  if (value == nullptr) {
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string data(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  return data;
}

// Whether the keyring lists such an item, locked or not, by a search that unlocks nothing.
std::expected<bool, std::string> listed(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  GList* items =
      secret_password_search_sync(credential_schema(), SECRET_SEARCH_NONE, nullptr, &error,
                                  "service", service.c_str(), "account", account.c_str(), nullptr);
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  if (error != nullptr) {
    return std::unexpected(take_message(error));
  }
  return found;
}

class LibsecretStore final : public SecretStore {
 public:
  // The lookup answers a locked item whose unlock prompt was dismissed (or could not be shown) as
  // it answers a missing item; a caller that took it at its word would make a new relay id over
  // the one the keyring still holds. A search that unlocks nothing tells the two apart. An item
  // another caller stores between the lookup and the search is listed too, and a second lookup
  // reads it: only an item the lookup still cannot read is locked.
  std::expected<std::optional<std::string>, std::string> find(std::string_view service,
                                                              std::string_view account) override {
    const std::string service_z(service);
    const std::string account_z(account);
    auto value = lookup(service_z, account_z);
    if (!value || *value) {
      return value;
    }
    auto found = listed(service_z, account_z);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    if (!*found) {
      return std::nullopt;
    }
    value = lookup(service_z, account_z);
    if (!value || *value) {
      return value;
    }
    return std::unexpected(std::string("the keyring holding the item is locked"));
  }

  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view data) override {
    const std::string service_z(service);
    const std::string account_z(account);
    const std::string label = service_z + " " + account_z;
    const std::string data_copy(data);  // never a null pointer, even when empty
    SecretValue* value =
        secret_value_new(data_copy.data(), static_cast<gssize>(data_copy.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
        "service", service_z.c_str(), "account", account_z.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error != nullptr) {
      return std::unexpected(take_message(error));
    }
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service,
                                          std::string_view account) override {
    const std::string service_z(service);
    const std::string account_z(account);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(credential_schema(), nullptr, &error, "service",
                                   service_z.c_str(), "account", account_z.c_str(), nullptr);
    if (error != nullptr) {
      return std::unexpected(take_message(error));
    }
    if (!removed) {
      return std::unexpected(std::string(kSecretNotFound));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() {
  return std::make_shared<LibsecretStore>();
}

}  // namespace vessaro::platform
