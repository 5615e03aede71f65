#include "bluebubbles/curl_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace vessaro::bluebubbles {
namespace {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// The `curl` children not yet reaped, so a quit can end them. A pid stays listed until its run
// has seen it exit and before it is reaped, so a signal never reaches a reused pid.
struct Children {
  std::mutex mutex;
  std::vector<pid_t> running;
  // Set by `end_curl_runs` and not cleared again, so later runs fail with ECANCELED instead of
  // spawning.
  bool ended = false;
};

Children& children() {
  static Children* const all = new Children();  // used from blocking threads until exit
  return *all;
}

void forget_child(pid_t pid) {
  Children& all = children();
  std::lock_guard lock(all.mutex);
  std::erase(all.running, pid);
}

// Sole owner of one descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec keeps these ends out of programs started elsewhere in the process. A stray copy
  // of a write end would keep its reader from seeing the end of the data.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Writing to a child that has already gone must not raise SIGPIPE in this process: the signal is
// blocked on this thread for the write, and one left pending by it is taken back.
void write_all_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool broken = false;
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      // An error other than EINTR ends the writing without a report; the run goes on and its
      // result comes from the child's outputs and exit code.
      broken = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  if (broken) {
    // A zero wait makes this a poll: it takes a pending SIGPIPE if there is one and returns at
    // once otherwise. It must come before the old mask is restored, or the signal would be
    // delivered then.
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Both pipes are watched together, because a child blocked on a full error pipe would never finish
// the output pipe if they were read one after the other.
void read_until_both_end(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  std::array<char, 4096> buffer{};
  while (out.get() >= 0 || err.get() >= 0) {
    // A stream that has ended holds -1 here; `poll` skips negative descriptors and reports no
    // events for them.
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    const auto drain = [&](pollfd& p, Fd& fd, std::string& text) {
      if (fd.get() < 0 || p.revents == 0) {
        return;
      }
      // Any event leads here, a hang-up included: the read then returns what is left in the pipe,
      // or 0 at its end, which closes the stream and lets the outer loop finish.
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    drain(fds[0], out, out_text);
    drain(fds[1], err, err_text);
  }
}

}  // namespace

std::string curl_config_line(std::string_view option, std::string_view value) {
  std::string line(option);
  line += " = \"";
  for (const char c : value) {
    switch (c) {
      case '"':
        line += "\\\"";
        break;
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\v':
        line += "\\v";
        break;
      default:
        line += c;
    }
  }
  line += "\"\n";
  return line;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  while (true) {
    const auto end = search_path.find(':');
    const auto folder = search_path.substr(0, end);
    if (folder.starts_with('/')) {
      std::string candidate(folder);
      if (!candidate.ends_with('/')) {
        candidate += '/';
      }
      candidate += name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    search_path.remove_prefix(end + 1);
  }
}

namespace {

struct Program {
  std::mutex mutex;
  bool looked = false;
  std::optional<std::string> path;
};

Program& curl() {
  static Program* const program = new Program();  // read from blocking threads until exit
  return *program;
}

}  // namespace

std::optional<std::string> curl_program() {
  Program& program = curl();
  std::lock_guard lock(program.mutex);
  if (!program.looked) {
    const char* search_path = std::getenv("PATH");
    program.path = find_program("curl", search_path == nullptr ? "" : search_path);
    program.looked = true;
  }
  return program.path;
}

void use_curl_program(std::optional<std::string> path) {
  Program& program = curl();
  std::lock_guard lock(program.mutex);
  program.path = std::move(path);
  program.looked = true;
}

std::expected<CurlRun, std::string> run_curl_blocking(const std::vector<std::string>& arguments,
                                                      std::string_view standard_input) {
  const auto program = curl_program();
  if (!program) {
    return std::unexpected(std::string(kNoCurlProgram));
  }
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) {
    return std::unexpected(errno_text(!in ? in.error() : !out ? out.error() : err.error()));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // Whatever this process holds open (the webhook listener, connections, descriptors of
  // libraries) stays here, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>("curl"));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = 0;
  {
    // Spawned and listed in one step, so a quit either prevents the child or finds it.
    Children& all = children();
    std::lock_guard lock(all.mutex);
    spawned = all.ended
                  ? ECANCELED
                  : ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
    if (spawned == 0) {
      all.running.push_back(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (spawned != 0) {
    return std::unexpected(errno_text(spawned));
  }

  write_all_without_sigpipe(in->write.get(), standard_input);
  in->write.reset();

  CurlRun run;
  read_until_both_end(out->read, err->read, run.stdout_text, run.stderr_text);

  siginfo_t exited{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      const int error = errno;
      forget_child(pid);
      return std::unexpected(errno_text(error));
    }
  }
  forget_child(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(errno_text(errno));
    }
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void end_curl_runs() {
  Children& all = children();
  std::lock_guard lock(all.mutex);
  // Set under the same lock that guards spawning, so a run that gets the lock after this finds the
  // flag and starts nothing.
  all.ended = true;
  for (const pid_t pid : all.running) {
    ::kill(pid, SIGKILL);
  }
}

}  // namespace vessaro::bluebubbles
