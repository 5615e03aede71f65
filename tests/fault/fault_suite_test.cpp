// The randomized fault suite: seeded scenarios of BlueBubbles and cloud faults and restarts,
// each checked against the relay's promises.
//
//   VESSARO_FAULT_SEED=N        replays seed N alone, with the relay's log on standard error
//   VESSARO_FAULT_SEEDS=M       runs seeds 1..M (else VESSARO_FAULT_DEFAULT_SEEDS, which ctest
//                               sets, else 1000)
//   VESSARO_FAULT_SHARD=i/n     of those, only the seeds equal to i modulo n

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fault/harness.hpp"
#include "fault/scenario.hpp"

namespace vessaro::fault {
namespace {

std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  return std::strtoull(text, nullptr, 10);
}

struct Selection {
  std::uint64_t first = 1;
  std::uint64_t last = 1000;
  std::uint64_t shard = 0;
  std::uint64_t shards = 1;
  bool alone = false;
};

Selection selection() {
  Selection chosen;
  if (auto seed = env_number("VESSARO_FAULT_SEED")) {
    chosen.first = chosen.last = *seed;
    chosen.alone = true;
    return chosen;
  }
  if (auto seeds = env_number("VESSARO_FAULT_SEEDS")) {
    chosen.last = *seeds;
  } else if (auto defaults = env_number("VESSARO_FAULT_DEFAULT_SEEDS")) {
    chosen.last = *defaults;
  }
  if (const char* shard = std::getenv("VESSARO_FAULT_SHARD")) {
    unsigned index = 0;
    unsigned count = 1;
    if (std::sscanf(shard, "%u/%u", &index, &count) == 2 && count > 0 && index < count) {
      chosen.shard = index;
      chosen.shards = count;
    }
  }
  return chosen;
}

class FaultSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prepare_process(); }
  static void TearDownTestSuite() { finish_process(); }

  // Runs `seed` and reports a failure with everything needed to replay it; the trace of what
  // happened is printed when asked for or when the failure is of a kind not seen before.
  static inline int untried_disk_faults = 0;

  static bool holds(std::uint64_t seed, bool with_trace) {
    const Scenario scenario = make_scenario(seed);
    const Verdict verdict = run_scenario(scenario);
    untried_disk_faults += verdict.untried_disk_faults;
    if (verdict.problems.empty()) {
      return true;
    }
    static std::set<std::string> kinds;
    for (const auto& problem : verdict.problems) {
      std::string kind;
      for (const char c : problem) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
          kind.push_back(c);
        }
      }
      with_trace = kinds.insert(kind).second || with_trace;
    }
    std::string report = fmt::format("VESSARO_FAULT_SEED={} fails:\n", seed);
    for (const auto& problem : verdict.problems) {
      report += "  " + problem + "\n";
    }
    report += describe(scenario);
    if (with_trace) {
      report += "  what happened:\n" + verdict.trace;
    }
    ADD_FAILURE() << report;
    return false;
  }
};

// Every seed's scenario keeps every promise: at most one send per message across restarts, one
// final status per message and "sent" only for a real copy, an honest "Relayed Today", and each
// incoming message forwarded once.
TEST_F(FaultSuite, EverySeededScenarioKeepsTheRelaysPromises) {
  const Selection chosen = selection();
  int saved_stderr = -1;
  if (!chosen.alone) {
    // The relay logs every step to standard error; a failure prints its own log instead.
    std::fflush(stderr);
    saved_stderr = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t ran = 0;
  std::uint64_t failed = 0;
  for (std::uint64_t seed = chosen.first; seed <= chosen.last; ++seed) {
    if (seed % chosen.shards != chosen.shard) {
      continue;
    }
    ++ran;
    // The first failures in full; after that the seeds and problems are enough.
    if (!holds(seed, chosen.alone || failed < 3)) {
      ++failed;
    }
  }
  if (saved_stderr >= 0) {
    std::fflush(stderr);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("fault suite: %llu seed(s), %llu failed, %.1f s\n",
              static_cast<unsigned long long>(ran), static_cast<unsigned long long>(failed),
              seconds);
  if (untried_disk_faults > 0) {
    std::printf(
        "fault suite: %d full-disk step(s) of the record not tried: this process cannot "
        "make a mount namespace to mount a disk of its own in\n",
        untried_disk_faults);
  }
}

}  // namespace
}  // namespace vessaro::fault
