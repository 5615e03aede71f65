#pragma once

#include <expected>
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

// The line of `curl`'s configuration syntax that names the request URL, quoted so that `curl`
// reads the URL back unchanged: `url = "…"`.
std::string curl_config_url_line(std::string_view url);

// Runs `curl` from the search path with `arguments` (each handed over as it is, no shell), writes
// `standard_input` to it and collects both outputs until it ends. Blocking. The child gets its
// three standard streams and no other descriptor of this process. The error is the system's
// description of why the program could not be started.
std::expected<CurlRun, std::string> run_curl_blocking(const std::vector<std::string>& arguments,
                                                      std::string_view standard_input);

// For a quit: ends every `curl` still running (its run reports exit code -1) and refuses to start
// any more, so no blocking thread waits out a transfer's time limit.
void end_curl_runs();

}  // namespace vessaro::bluebubbles
