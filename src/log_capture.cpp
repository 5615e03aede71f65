// Placeholder until the capture sink and ring land: lines go to standard error only.
#include "log_capture.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace vessaro::log_capture {

std::string to_json(const LogEntry&) {
  return "{}";
}
std::string to_json(const std::vector<LogEntry>&) {
  return "[]";
}
void init() {}
void direct_log(std::string_view level, std::string_view target, std::string_view message) {
  fmt::print(stderr, "[-] {} [{}] {}\n", level, target, message);
}
std::vector<LogEntry> get_logs(std::size_t) {
  return {};
}
void clear_logs() {}

}  // namespace vessaro::log_capture
