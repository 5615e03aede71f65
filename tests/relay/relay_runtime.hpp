#pragma once

// The one async runtime of the relay test binary. The cloud and BlueBubbles clients are
// process-wide, as in the product: they are built once on this runtime and every test's
// coroutines run beside them on it, so no two runtimes ever hand work to each other. It stops
// after the binary's last test.

#include "fakes/test_runtime.hpp"

namespace vessaro::testing {

fakes::TestRuntime& relay_runtime();

}  // namespace vessaro::testing
