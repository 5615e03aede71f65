// Reads and dispatches webhook bodies of about 1 KB and 1 MiB, event queued and taken each time.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "json/strict.hpp"
#include "webhook_server/dispatch.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = vessaro::webhook_server;

// An inbound message whose text fills the body up to `size` bytes.
std::string text_event(std::size_t size) {
  std::string event = fmt::format(
      R"({{"type":"new-message","data":{{"guid":"p:0/1A2B","isFromMe":false,)"
      R"("dateCreated":1714564800000,"handle":{{"address":"+15551234567"}},)"
      R"("chats":[{{"guid":"SMS;-;+15551234567","chatIdentifier":"+15551234567"}}],"text":")");
  const std::string tail = R"("}})";
  event.append(size - event.size() - tail.size(), 'x');
  return event + tail;
}

// The same with a realistic text: escapes, line breaks, quotes and characters outside ASCII.
std::string realistic_text_event(std::size_t size) {
  std::string event = fmt::format(
      R"({{"type":"new-message","data":{{"guid":"p:0/1A2B","isFromMe":false,)"
      R"("dateCreated":1714564800000,"handle":{{"address":"+15551234567"}},)"
      R"("chats":[{{"guid":"SMS;-;+15551234567","chatIdentifier":"+15551234567"}}],"text":")");
  const std::string piece =
      R"(Hi! Is the house on 12 Elm St. still available? \"Yes\" \u2014 we'd love a viewing\n\t)"
      "Caf\u00e9 \u00fcber na\u00efve \U0001F600 ";
  const std::string tail = R"("}})";
  while (event.size() + piece.size() + tail.size() <= size) {
    event += piece;
  }
  return event + tail;
}

// An inbound message with as many attachments as fit in `size` bytes: many small members.
std::string attachment_event(std::size_t size) {
  std::string event =
      R"({"type":"new-message","data":{"guid":"g","handle":{"address":"+15551234567"},"attachments":[)";
  const std::string tail = "]}}";
  for (int i = 0;; ++i) {
    auto item = fmt::format(
        R"({}{{"guid":"at_{}","mimeType":"image/jpeg","totalBytes":"{}","transferName":"IMG_{}.JPG"}})",
        i == 0 ? "" : ",", i, 1000 + i, i);
    if (event.size() + item.size() + tail.size() > size) {
      break;
    }
    event += item;
  }
  return event + tail;
}

void run_handler(benchmark::State& state, const std::string& body) {
  asio::io_context io;
  auto events = ws::make_event_queue(io.get_executor());
  for (auto _ : state) {
    asio::co_spawn(
        io, ws::handle_webhook_bytes(body, events),
        [](std::exception_ptr, ws::WebhookReply reply) { benchmark::DoNotOptimize(reply); });
    io.run();
    io.restart();
    events->try_receive(
        [](boost::system::error_code, ws::WebhookEvent event) { benchmark::DoNotOptimize(event); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_TextMessage(benchmark::State& state) {
  run_handler(state, text_event(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_TextMessage)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_RealisticText(benchmark::State& state) {
  run_handler(state, realistic_text_event(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_RealisticText)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_ManyAttachments(benchmark::State& state) {
  run_handler(state, attachment_event(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ManyAttachments)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The strict JSON parse alone, to tell the parser's share from the reading and dispatch.
void BM_StrictParseOfTextMessage(benchmark::State& state) {
  const auto body = text_event(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = vessaro::json::parse_strict(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StrictParseOfTextMessage)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
