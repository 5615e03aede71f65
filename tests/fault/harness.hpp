#pragma once

// Runs one fault scenario through the program's own start-up of the webhook server, the inbound
// processor and the outbound loop (with the real sender, acknowledgements and `curl` sends),
// against a fake cloud and a fake BlueBubbles on loopback. The outbound loop waits through a gate:
// each wait moves an injected clock on and hands control to the harness, which applies the next
// step and lets the loop go on, so no back-off is ever slept through. A restart is a new relay
// (new state, new webhook server, new loops) over the same data folder and credential store.

#include <cstdint>
#include <string>
#include <vector>

#include "fault/scenario.hpp"

namespace vessaro::fault {

struct Verdict {
  // Each broken promise, one line each; empty when the scenario held.
  std::vector<std::string> problems;
  // What happened, for a reader of a failure: acknowledgements, sends, restarts.
  std::string trace;
  // Steps that fill the record's disk, not taken because this process could not make a disk of
  // its own to fill (no mount namespace).
  int untried_disk_faults = 0;
};

// Needs the process-wide set-up of `prepare_process` first.
Verdict run_scenario(const Scenario& scenario);

// The async runtime and HTTP clients the relays share, and log capture; once per process.
void prepare_process();
void finish_process();

}  // namespace vessaro::fault
