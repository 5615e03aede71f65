/*
 * Implements the secret store over a map keyed by the (service, account) pair. Each operation
 * takes the one mutex and checks its failure switch before it touches the map, so a forced failure
 * leaves the items as they were. Lookups have a switch of their own, while store and remove share
 * the other, so reads can go on working while writes fail.
 */
#include "platform/secret_store_memory.hpp"

namespace vessaro::platform {

std::expected<std::optional<std::string>, std::string> MemorySecretStore::find(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (lookup_failure_) {
    return std::unexpected(*lookup_failure_);
  }
  auto item = items_.find(Key(service, account));
  if (item == items_.end()) {
    return std::nullopt;
  }
  return item->second;
}

std::expected<void, std::string> MemorySecretStore::store(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view data) {
  std::lock_guard lock(mutex_);
  if (write_failure_) {
    return std::unexpected(*write_failure_);
  }
  items_.insert_or_assign(Key(service, account), std::string(data));
  return {};
}

std::expected<void, std::string> MemorySecretStore::remove(std::string_view service,
                                                           std::string_view account) {
  std::lock_guard lock(mutex_);
  if (write_failure_) {
    return std::unexpected(*write_failure_);
  }
  // Keys are unique, so erase returns 1 or 0, and one call both deletes the item and detects a
  // missing one.
  if (items_.erase(Key(service, account)) == 0) {
    return std::unexpected(std::string(kSecretNotFound));
  }
  return {};
}

void MemorySecretStore::fail_lookups(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  lookup_failure_ = std::move(text);
}

void MemorySecretStore::fail_writes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(text);
}

}  // namespace vessaro::platform
