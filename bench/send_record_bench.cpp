// The record of sends as one message goes through it (begin, settle, acknowledgement accepted),
// each step a whole-file rewrite flushed to the disk, with 0, 100 and 1000 earlier sends kept.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "clock.hpp"
#include "relay/outbound/send_record.hpp"

namespace {

namespace relay = vessaro::relay;

relay::RecordedSend send(const std::string& id, const vessaro::Clock& clock) {
  return relay::RecordedSend{.message_id = id,
                             .chat_guid = "iMessage;-;+15551234567",
                             .text_hash = relay::sent_text_hash("Your viewing is at 3pm"),
                             .temp_guid = "0b7f4c2e-8d1a-4e6b-9f3c-2a5d7e9b1c40",
                             .started_at = clock.system_now(),
                             .attachments = 0,
                             .outcome = std::nullopt,
                             .acked_at = std::nullopt};
}

void BM_OneMessageThroughTheRecord(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "vessaro-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  vessaro::ManualClock clock;
  auto record =
      relay::SendRecord::open(std::filesystem::path(folder) / "outbound-sends.json", clock);
  const relay::RecordedOutcome sent{"sent", std::nullopt, "p:0/GUID", "iMessage"};
  for (int i = 0; i < state.range(0); ++i) {
    const auto id = "earlier-" + std::to_string(i);
    record->begin(send(id, clock));
    record->settle(id, sent);
    record->ack_accepted(id);
  }
  // One id throughout: `begin` replaces its entry, so the record keeps the size under test.
  for (auto _ : state) {
    record->begin(send("m", clock));
    record->settle("m", sent);
    record->ack_accepted("m");
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OneMessageThroughTheRecord)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
