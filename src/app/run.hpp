#pragma once

namespace vessaro::app {

// The whole program: prepares the process-wide services, then runs the window until it closes.
void run();

}  // namespace vessaro::app
