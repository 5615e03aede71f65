// The record of sends as one message goes through it (begin, settle, acknowledgement accepted),
// each step one transaction flushed to the disk, with 0, 1,000, 10,000 and 100,000 earlier sends
// kept, and with 100,000 that have all expired and go while the message goes through.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_send.hpp"
#include "clock.hpp"
#include "relay/outbound/send_record.hpp"
#include "time_format.hpp"

namespace {

namespace relay = vessaro::relay;

using vessaro::bench::bench_send;

// The earlier build's JSON record of sends acknowledged as sent.
std::string json_record(const std::vector<relay::RecordedSend>& sends) {
  auto time = [](vessaro::Clock::system_time at) {
    return vessaro::time_format::to_rfc3339(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& one : sends) {
    list.push_back({{"message_id", one.message_id},
                    {"chat_guid", one.chat_guid},
                    {"text_hash", fmt::format("{:016x}", one.text_hash)},
                    {"temp_guid", one.temp_guid},
                    {"started_at", time(one.started_at)},
                    {"attachments", one.attachments},
                    {"outcome",
                     {{"status", one.outcome->status},
                      {"error", nullptr},
                      {"bb_message_guid", *one.outcome->bb_message_guid},
                      {"actual_service", *one.outcome->actual_service}}},
                    {"acked_at", time(*one.acked_at)}});
  }
  return nlohmann::json{{"sends", list}, {"lookup_from", nullptr}, {"lookup_until", nullptr}}
      .dump();
}

void BM_OneMessageThroughTheRecord(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "vessaro-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  vessaro::ManualClock clock;
  const auto path = std::filesystem::path(folder) / relay::kSendRecordFileName;
  const relay::RecordedOutcome sent{"sent", std::nullopt, "p:0/GUID", "iMessage"};
  {
    // The earlier sends are written through the earlier build's JSON file, whose import puts
    // them all in in one transaction: a hundred thousand steps would take minutes.
    std::vector<relay::RecordedSend> earlier;
    for (int i = 0; i < state.range(0); ++i) {
      auto one = bench_send("earlier-" + std::to_string(i), clock);
      one.outcome =
          relay::RecordedOutcome{"sent", std::nullopt, "p:0/GUID-" + std::to_string(i), "iMessage"};
      one.acked_at = clock.system_now();
      earlier.push_back(std::move(one));
    }
    std::ofstream(std::filesystem::path(folder) / relay::kJsonSendRecordFileName)
        << json_record(earlier);
  }
  if (state.range(1) != 0) {
    // Past their two hours: each step also removes a bounded batch of them.
    clock.advance(std::chrono::hours(3));
  }
  auto record = relay::SendRecord::open(path, clock);
  // One id throughout: `begin` replaces its entry, so the record keeps the size under test.
  for (auto _ : state) {
    record->begin(bench_send("m", clock));
    record->settle("m", sent);
    record->ack_accepted("m");
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OneMessageThroughTheRecord)
    ->ArgNames({"earlier", "expired"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
