// Placeholder until the credential store lands.
#include "keychain.hpp"

namespace vessaro::keychain {
namespace {
VessaroError missing() {
  return VessaroError::keychain("credential store not built yet");
}
}  // namespace

Result<std::optional<std::string>> get_api_key() {
  return std::nullopt;
}
Result<std::optional<std::string>> get_bb_host() {
  return std::nullopt;
}
Result<std::optional<std::string>> get_bb_password() {
  return std::nullopt;
}
Result<std::optional<std::uint16_t>> get_bb_port() {
  return std::nullopt;
}
Result<std::string> get_relay_id() {
  return fail(missing());
}
Result<void> store_api_key(std::string_view) {
  return fail(missing());
}
Result<void> store_bb_host(std::string_view) {
  return fail(missing());
}
Result<void> store_bb_port(std::uint16_t) {
  return fail(missing());
}
Result<void> store_bb_password(std::string_view) {
  return fail(missing());
}
Result<void> delete_api_key() {
  return fail(missing());
}
void use_store(std::shared_ptr<platform::SecretStore>) {}

}  // namespace vessaro::keychain
