#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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

// A disk that takes no more bytes, as root cannot be refused otherwise: while it lasts, every
// write to a regular file by this process fails (EFBIG, as a full disk fails with ENOSPC).
// Pipes and sockets are not touched.
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FullDisk() { clear(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Room again; may be called from any thread.
  void clear() {
    if (cleared_.exchange(true)) {
      return;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_signal_);
  }

 private:
  rlimit saved_{};
  sighandler_t saved_signal_ = SIG_DFL;
  std::atomic<bool> cleared_ = false;
};

// Another program holding the database's write lock (a backup tool, a viewer with a transaction
// open): while it lasts, every write of the record waits out its busy time and fails with
// "database is locked"; reads go on.
class LockedDatabase {
 public:
  explicit LockedDatabase(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~LockedDatabase() {
    clear();
    sqlite3_close_v2(db_);
  }
  LockedDatabase(const LockedDatabase&) = delete;
  LockedDatabase& operator=(const LockedDatabase&) = delete;

  bool locked() const { return locked_; }
  // Lets go; may be called from any thread.
  void clear() {
    std::lock_guard lock(mutex_);
    if (locked_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      locked_ = false;
    }
  }

 private:
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  bool locked_ = false;
};

}  // namespace vessaro::testing
