#include "log_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <spdlog/spdlog.h>
#include <boost/circular_buffer.hpp>
#include <nlohmann/json.hpp>

#include "log_capture_sink.hpp"
#include "time_format.hpp"

namespace vessaro::log_capture {

namespace {

constexpr std::size_t kRingCapacity = 2000;

constexpr auto kExitFlushLimit = std::chrono::milliseconds{500};

// Records of these targets are kept at every level; others only as warnings and errors.
constexpr std::string_view kCoreTargetPrefixes[] = {"vessaro", "relay", "bluebubbles", "kestrun",
                                                    "webhook"};

// The default logger's name, so that a plain spdlog::info() from the core counts as the core's.
constexpr std::string_view kDefaultLoggerTarget = "vessaro";

// The ring, its lock and the other process-wide pieces are never destroyed: detached threads may
// still log while static destructors run at exit.
struct Buffer {
  std::mutex mutex;
  std::optional<boost::circular_buffer<LogEntry>> ring;
};

Buffer& buffer() {
  static Buffer& instance = *new Buffer;
  return instance;
}

// The file stays open between lines; `dev`, `ino` and `uid` say which file `fd` is, so that one
// lstat of the path per line tells whether it is still the file at the path.
struct DebugFile {
  std::shared_mutex mutex;
  std::string path{kDefaultDebugFilePath};
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
};

DebugFile& debug_file() {
  static DebugFile& instance = *new DebugFile;
  return instance;
}

// The level thread touches spdlog's registry, which is a static that exit destroys; an exit
// handler stops the thread first, and the lock makes it wait for a pass under way.
struct LevelKeeper {
  std::mutex mutex;
  bool stopped = false;
};

LevelKeeper& level_keeper() {
  static LevelKeeper& instance = *new LevelKeeper;
  return instance;
}

// Set while the sink captures a record. Global on purpose: a record arriving from any thread
// during a capture is dropped, which also keeps a record emitted while capturing out of the sink.
std::atomic<bool> in_log{false};

std::atomic<bool> sink_registered{false};

const std::shared_ptr<CaptureLogger>& capture_sink() {
  static const std::shared_ptr<CaptureLogger>& instance =
      *new std::shared_ptr<CaptureLogger>(std::make_shared<CaptureLogger>());
  return instance;
}

[[noreturn]] void stop_process(std::string_view why) {
  std::fwrite(why.data(), 1, why.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::string now_stamp(const Clock& clock) {
  return time_format::to_log_timestamp(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now()));
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "OFF";
  }
}

void push(Buffer& b, LogEntry entry) {
  if (b.ring) {
    // A full ring overwrites its oldest entry, so it never grows past its capacity.
    b.ring->push_back(std::move(entry));
  }
}

// The line with its trailing white space removed, Unicode spaces included (a message may well end
// in a no-break space pasted from a web page).
std::string_view trim_end(std::string_view text) {
  static constexpr std::string_view kWideSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (;;) {
    if (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
      text.remove_suffix(1);
      continue;
    }
    bool trimmed = false;
    for (std::string_view space : kWideSpaces) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
    if (!trimmed) {
      return text;
    }
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The file holds message texts and the leads' phone numbers and sits under a fixed name in a
// shared directory, so another local user must be able neither to redirect it (a symbolic link,
// a hard link to another of our files, a FIFO that would block us) nor to read it (created 0600; a
// file someone else planted is left alone). A file deleted, replaced or opened to others since the
// last line is opened afresh, with the same checks. Failures are silent: the line still reaches
// standard error and the ring.
bool still_at_path(const DebugFile& file) {
  struct stat st {};
  return file.fd >= 0 && ::lstat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink == 1 && st.st_dev == file.dev && st.st_ino == file.ino &&
         st.st_uid == file.uid && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

void close_debug_file(DebugFile& file) {
  if (file.fd >= 0) {
    ::close(file.fd);
    file.fd = -1;
  }
}

void reopen_debug_file(DebugFile& file) {
  close_debug_file(file);
  const int fd =
      ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             S_IRUSR | S_IWUSR);
  if (fd < 0) {
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // A file left readable by an older build: close it to others before adding to it.
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  }
  file.fd = fd;
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  file.uid = st.st_uid;
}

void append_to_debug_file(std::string_view line) {
  DebugFile& file = debug_file();
  {
    std::shared_lock lock(file.mutex);
    if (still_at_path(file)) {
      write_all(file.fd, line);
      return;
    }
  }
  std::lock_guard lock(file.mutex);
  if (!still_at_path(file)) {
    reopen_debug_file(file);
  }
  if (file.fd >= 0) {
    write_all(file.fd, line);
  }
}

// Standard error and the debug file are written by one thread, a batch at a time: a line costs
// its caller no system call, and a busy moment's lines share one write to each plus one check of
// the file. The thread sleeps until a line comes, so a quiet program is never woken by it.
struct Output {
  std::mutex mutex;
  std::condition_variable lines_waiting;
  std::condition_variable progress;
  std::string to_stderr;
  std::string to_file;
  std::uint64_t queued = 0;
  std::uint64_t written = 0;
  bool flush_requested = false;
};

Output& output() {
  static Output& instance = *new Output;
  return instance;
}

// How long the writer waits after a first line for the lines that follow it: short enough that
// someone tailing the file sees no lag, long enough that a steady stream of requests costs a few
// writes a second rather than two per line.
constexpr auto kGatherTime = std::chrono::milliseconds{10};

// Beyond this much unwritten text (a standard error nobody reads), a caller waits for the writer,
// as it would have waited on the write itself, rather than let the backlog grow without end.
constexpr std::size_t kUnwrittenLimit = 1 << 20;

void write_lines(std::string_view to_stderr, std::string_view to_file) {
  write_all(STDERR_FILENO, to_stderr);
  append_to_debug_file(to_file);
}

void write_in_batches() {
  Output& out = output();
  std::unique_lock lock(out.mutex);
  for (;;) {
    out.lines_waiting.wait(lock, [&] { return out.queued != out.written; });
    out.lines_waiting.wait_for(lock, kGatherTime, [&] { return out.flush_requested; });
    out.flush_requested = false;
    std::string to_stderr = std::exchange(out.to_stderr, {});
    std::string to_file = std::exchange(out.to_file, {});
    const std::uint64_t batch_end = out.queued;
    lock.unlock();
    write_lines(to_stderr, to_file);
    lock.lock();
    out.written = batch_end;
    out.progress.notify_all();
  }
}

// Waits until every line queued so far is written, or for at most `limit` when one is given.
void flush_lines(std::optional<std::chrono::milliseconds> limit) {
  Output& out = output();
  std::unique_lock lock(out.mutex);
  const std::uint64_t target = out.queued;
  if (out.written >= target) {
    return;
  }
  out.flush_requested = true;
  out.lines_waiting.notify_one();
  const auto done = [&] { return out.written >= target; };
  if (limit) {
    out.progress.wait_for(lock, *limit, done);
  } else {
    out.progress.wait(lock, done);
  }
}

// A normal exit keeps the last lines; a standard error nobody reads cannot hold it up for long.
void flush_at_exit() {
  flush_lines(kExitFlushLimit);
}

bool start_writer() {
  static const bool started = [] {
    try {
      std::thread(write_in_batches).detach();
      std::atexit(flush_at_exit);
      return true;
    } catch (const std::system_error&) {
      // No thread to be had: every caller then writes its own line, as a plain logger would.
      return false;
    }
  }();
  return started;
}

// `trimmed` is the line as standard error gets it, without its line feed.
void queue_line(std::string_view trimmed, std::string_view line) {
  if (!start_writer()) {
    write_lines(std::string(trimmed) + '\n', line);
    return;
  }
  Output& out = output();
  std::unique_lock lock(out.mutex);
  out.progress.wait(lock,
                    [&] { return out.to_stderr.size() + out.to_file.size() < kUnwrittenLimit; });
  const bool writer_idle = out.queued == out.written;
  out.to_stderr.append(trimmed).append("\n");
  out.to_file += line;
  ++out.queued;
  lock.unlock();
  if (writer_idle) {
    out.lines_waiting.notify_one();
  }
}

void keep_level_at_debug() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    std::lock_guard lock(level_keeper().mutex);
    if (level_keeper().stopped) {
      return;
    }
    spdlog::set_level(spdlog::level::debug);
  }
}

void stop_level_thread() {
  std::lock_guard lock(level_keeper().mutex);
  level_keeper().stopped = true;
}

nlohmann::ordered_json json_of(const LogEntry& entry) {
  return nlohmann::ordered_json{{"timestamp", entry.timestamp},
                                {"level", entry.level},
                                {"target", entry.target},
                                {"message", entry.message}};
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool CaptureLogger::enabled(std::string_view target, spdlog::level::level_enum level) {
  for (std::string_view prefix : kCoreTargetPrefixes) {
    if (target.starts_with(prefix)) {
      return true;
    }
  }
  return level == spdlog::level::warn || level == spdlog::level::err ||
         level == spdlog::level::critical;
}

void CaptureLogger::log(const spdlog::details::log_msg& msg) {
  const std::string_view target{msg.logger_name.data(), msg.logger_name.size()};
  if (!enabled(target, msg.level)) {
    return;
  }
  bool expected = false;
  if (!in_log.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    return;
  }
  struct ClearFlag {
    ~ClearFlag() { in_log.store(false, std::memory_order_release); }
  } clear_flag;
  try {
    LogEntry entry{now_stamp(clock_), std::string{level_name(msg.level)}, std::string{target},
                   escaped_for_log({msg.payload.data(), msg.payload.size()})};
    Buffer& b = buffer();
    std::unique_lock lock(b.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      push(b, std::move(entry));
    }
  } catch (const std::exception&) {
    // Out of memory while copying the record: it is dropped, as on contention.
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex& mutex = *new std::mutex;
  static auto& loggers = *new std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>;
  std::lock_guard lock(mutex);
  if (const auto found = loggers.find(target); found != loggers.end()) {
    return found->second;
  }
  auto created = std::make_shared<spdlog::logger>(std::string{target}, capture_sink());
  try {
    // Takes the global level and registers the logger, so the level keeper reaches it.
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Someone registered the name directly with spdlog; ours still captures under that target.
    created->set_level(spdlog::get_level());
  }
  loggers.emplace(std::string{target}, created);
  return created;
}

std::string to_json(const LogEntry& entry) {
  return dump(json_of(entry));
}

std::string to_json(const std::vector<LogEntry>& entries) {
  auto array = nlohmann::ordered_json::array();
  for (const LogEntry& entry : entries) {
    array.push_back(json_of(entry));
  }
  return dump(array);
}

void init() {
  {
    Buffer& b = buffer();
    std::lock_guard lock(b.mutex);
    if (!b.ring) {
      b.ring.emplace(kRingCapacity);
    }
  }
  if (sink_registered.exchange(true)) {
    stop_process("Failed to set logger");
  }
  const auto& sink = capture_sink();
  // Loggers made before this point are brought under the one sink as well.
  spdlog::apply_all(
      [&](const std::shared_ptr<spdlog::logger>& existing) { existing->sinks().assign(1, sink); });
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>(std::string{kDefaultLoggerTarget}, sink));
  spdlog::set_level(spdlog::level::debug);

  try {
    std::thread(keep_level_at_debug).detach();
  } catch (const std::system_error&) {
    stop_process("Failed to start the log level thread");
  }
  std::atexit(stop_level_thread);
}

void direct_log(std::string_view level, std::string_view target, std::string_view message) {
  try {
    LogEntry entry{now_stamp(SystemClock::instance()), std::string{level}, std::string{target},
                   escaped_for_log(message)};
    // "[timestamp] LEVEL [target] message\n", put together by hand: this runs for every
    // webhook post, and a format string would be parsed each time.
    std::string line;
    line.reserve(entry.timestamp.size() + level.size() + target.size() + entry.message.size() + 7);
    line.append("[").append(entry.timestamp).append("] ").append(level);
    line.append(" [").append(target).append("] ").append(entry.message).append("\n");
    queue_line(trim_end(line), line);

    Buffer& b = buffer();
    std::lock_guard lock(b.mutex);
    push(b, std::move(entry));
  } catch (const std::exception&) {
    // Out of memory: a logging call never fails its caller.
  }
}

std::vector<LogEntry> get_logs(std::size_t limit) {
  spdlog::set_level(spdlog::level::debug);
  Buffer& b = buffer();
  std::lock_guard lock(b.mutex);
  if (!b.ring) {
    return {};
  }
  const std::size_t skip = b.ring->size() > limit ? b.ring->size() - limit : 0;
  return {b.ring->begin() + static_cast<std::ptrdiff_t>(skip), b.ring->end()};
}

void clear_logs() {
  Buffer& b = buffer();
  std::lock_guard lock(b.mutex);
  if (b.ring) {
    b.ring->clear();
  }
}

void flush(std::optional<std::chrono::milliseconds> limit) {
  flush_lines(limit);
}

void set_debug_file_path(std::string path) {
  // Lines logged before the change belong in the old file.
  flush();
  std::lock_guard lock(debug_file().mutex);
  close_debug_file(debug_file());
  debug_file().path = std::move(path);
}

std::string debug_file_path() {
  std::shared_lock lock(debug_file().mutex);
  return debug_file().path;
}

}  // namespace vessaro::log_capture
