#pragma once

namespace vessaro::app {

// What start-up settles about this machine before the relay runs: the `curl` program that every
// send will run (an ERROR line when there is none).
void prepare_host();

}  // namespace vessaro::app
