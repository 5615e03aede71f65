#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::log_capture {

// One captured line. Its JSON form keeps the keys in this order.
struct LogEntry {
  std::string timestamp;  // UTC, milliseconds, "Z"
  std::string level;      // "ERROR", "WARN", "INFO", "DEBUG"
  std::string target;
  std::string message;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// {"timestamp":…,"level":…,"target":…,"message":…}, compact.
std::string to_json(const LogEntry& entry);
std::string to_json(const std::vector<LogEntry>& entries);

// `text` as a log line carries it: control characters (C0, DEL and C1), the line and paragraph
// separators (U+2028, U+2029) and the bidirectional controls (U+202A to U+202E, U+2066 to U+2069)
// written as escapes ("\n", "\x1b", "\u0085", "\u202e") and ill-formed UTF-8 replaced by U+FFFD,
// everything else unchanged. A run
// of line feeds that ends the text stays as it is. Both entry paths apply it to every message.
std::string escaped_for_log(std::string_view text);

// Creates the ring, registers the capture sink as the process's one log sink and keeps the global
// level at Debug. Called once, first thing at start-up.
void init();

// The relay's own logging call: standard error, the debug file and the ring. Never fails. The
// line is in the ring on return; standard error and the file get it within moments, from a
// writer thread that batches the lines of a busy moment.
void direct_log(std::string_view level, std::string_view target, std::string_view message);

// Returns once every line logged before the call is written to standard error and the file, or
// once `limit` has passed.
void flush(std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Copies of the last `limit` entries, oldest first.
std::vector<LogEntry> get_logs(std::size_t limit);

void clear_logs();

// Where direct_log appends its lines. The product keeps the default; tests point it elsewhere so
// that they neither read nor grow the user's file.
inline constexpr std::string_view kDefaultDebugFilePath = "/tmp/vessaro_debug.log";
void set_debug_file_path(std::string path);
std::string debug_file_path();

}  // namespace vessaro::log_capture
