#pragma once

// The real `vessaro` binary as a user starts it, for the whole-program tests: spawned with the
// test's environment (plus and minus a few variables), its standard output and error in a file,
// stopped and reaped on destruction.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/eventually.hpp"

extern char** environ;

namespace vessaro::program_testing {

// Why the whole-program tests cannot run here, or nothing when they can.
inline std::optional<std::string> program_unavailable() {
#ifndef VESSARO_PROGRAM
  return "the program is built only with the web UI's build output (ui/dist)";
#else
  if (std::getenv("VESSARO_PROGRAM_TEST") == nullptr) {
    return "needs the display, bus and keyring that tests/program/wrapper.sh starts";
  }
  return std::nullopt;
#endif
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return fakes::eventually(done, limit, std::chrono::milliseconds(100));
}

// As the servers bind, so that the connections a previous test left in TIME_WAIT do not count.
inline bool port_is_free(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(boost::asio::ip::tcp::v4(), error);
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

class Program {
 public:
  // `extra_env` entries are NAME=value; the variables named in `unset_env` are left out; `args`
  // follow the program's name.
  Program(const std::string& path, const std::vector<std::string>& extra_env,
          std::filesystem::path output, const std::vector<std::string>& unset_env = {},
          std::vector<std::string> args = {})
      : output_(std::move(output)) {
    // A variable given here replaces the inherited one.
    const auto dropped = [&](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('='));
      return std::find(unset_env.begin(), unset_env.end(), name) != unset_env.end() ||
             std::any_of(extra_env.begin(), extra_env.end(),
                         [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!dropped(*entry)) {
        env.emplace_back(*entry);
      }
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = path;
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
    }
  }

  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Asks politely (SIGTERM quits as the window does), then insists.
  void stop() {
    if (!running()) {
      return;
    }
    ::kill(pid_, SIGTERM);
    if (!eventually([&] { return !running(); }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

}  // namespace vessaro::program_testing
