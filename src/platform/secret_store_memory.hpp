#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace vessaro::platform {

// Items kept in process memory, for tests. Failures can be switched on to stand in for a
// locked or unreachable keyring.
class MemorySecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> find(std::string_view service,
                                                              std::string_view account) override;
  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view data) override;
  std::expected<void, std::string> remove(std::string_view service,
                                          std::string_view account) override;

  // From now on every lookup fails with this text (nullopt: lookups work again).
  void fail_lookups(std::optional<std::string> text);
  // From now on every write and delete fails with this text (nullopt: they work again).
  void fail_writes(std::optional<std::string> text);

 private:
  using Key = std::pair<std::string, std::string>;

  std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::optional<std::string> lookup_failure_;
  std::optional<std::string> write_failure_;
};

}  // namespace vessaro::platform
