#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::bluebubbles {

// What one run of the `curl` program gave back.
struct CurlRun {
  int exit_code = 0;  // -1 when ended by a signal
  std::string stdout_text;
  std::string stderr_text;
};

// One line of `curl`'s configuration syntax, `option = "value"`, quoted so that `curl` reads the
// value back unchanged whatever bytes it holds but a NUL, which `curl` takes for the end of the
// line whatever the quoting: a value holding one must never come here (`check_*_send`).
std::string curl_config_line(std::string_view option, std::string_view value);

// The absolute path of the first executable file called `name` in the folders of `search_path`
// (a PATH value). Relative folders are passed over: what they name depends on the folder the
// process happens to be in.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// The `curl` program, looked up in PATH by the first call (start-up makes it) and kept for the
// life of the process: absent when there was none.
std::optional<std::string> curl_program();

// Replaces the program found (tests).
void use_curl_program(std::optional<std::string> path);

// The error of a run when `curl_program()` found nothing.
inline constexpr std::string_view kNoCurlProgram = "no curl program on the search path at start";

// Runs the `curl` program with `arguments` (each handed over as it is, no shell), writes
// `standard_input` to it and collects both outputs until it ends. Blocking. The child gets its
// three standard streams and no other descriptor of this process. The error is the system's
// description of why the program could not be started.
std::expected<CurlRun, std::string> run_curl_blocking(const std::vector<std::string>& arguments,
                                                      std::string_view standard_input);

// For a quit: ends every `curl` still running (its run reports exit code -1) and refuses to start
// any more, so no blocking thread waits out a transfer's time limit.
void end_curl_runs();

}  // namespace vessaro::bluebubbles
