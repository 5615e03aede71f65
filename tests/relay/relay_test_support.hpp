/*
 * For the life of one object, swaps two environment variables of the whole process, so two such
 * objects may nest but must not otherwise overlap.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vessaro::testing {

// Points HOME (and so the data folder) at a fresh folder for one test, and puts the environment
// back afterwards.
class TemporaryHome {
 public:
  TemporaryHome() {
    saved_home_ = read("HOME");
    saved_xdg_ = read("XDG_DATA_HOME");
    std::string pattern = (std::filesystem::temp_directory_path() / "vessaro-relay-XXXXXX");
    // mkdtemp fills in the six X in place, so it needs a writable buffer.
    root_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  ~TemporaryHome() {
    restore("HOME", saved_home_);
    restore("XDG_DATA_HOME", saved_xdg_);
    // With an error code, remove_all reports a failed deletion without throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  static std::optional<std::string> read(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable stays distinct from an empty one, so restore can unset it again.
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
  std::filesystem::path root_;
};

}  // namespace vessaro::testing
