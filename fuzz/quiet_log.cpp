// The fuzzer runs the handler millions of times; the real direct logger would append every line
// to the user's debug log file. The linker takes this definition before the library's.
#include "log_capture.hpp"

namespace vessaro::log_capture {

void direct_log(std::string_view, std::string_view, std::string_view) {}

}  // namespace vessaro::log_capture
