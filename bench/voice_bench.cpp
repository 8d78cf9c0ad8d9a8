// Realtime voice notifications: 10,000 "thread/realtime/outputAudio/delta" notifications of
// 16,384 decoded bytes each, read as JSON, mapped by the bridge's event mapping (which decodes
// the Base64 only to check it) and sent through the event broadcast to one subscriber; beside
// coreutils `base64 -d` of the same amount of Base64 in the same run. `bytes_per_second` counts
// decoded bytes; the goal is the mapping at 0.8 of `base64 -d`'s rate or better.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "harness/codex/realtime/events.h"
#include "harness/voice_link/voice_link.h"
#include "process/blocking_child.h"
#include "util/base64.h"
#include "util/random.h"

namespace {

namespace json = boost::json;
namespace realtime = rovedizi::harness::codex::realtime;
namespace voice_link = rovedizi::harness::voice_link;

constexpr int kNotifications = 10000;
constexpr std::size_t kDecoded = 16384;

std::string notification_line() {
  json::object audio{
      {"data", rovedizi::util::base64_encode(rovedizi::util::random_bytes(kDecoded))},
      {"sampleRate", 24000},
      {"numChannels", 1},
      {"itemId", "item-1"}};
  json::object params{{"threadId", "thread-1"}, {"audio", std::move(audio)}};
  return json::serialize(
      json::object{{"method", "thread/realtime/outputAudio/delta"}, {"params", std::move(params)}});
}

void BM_RealtimeAudioMapping(benchmark::State& state) {
  const std::string line = notification_line();
  boost::asio::io_context io;
  auto broadcast = std::make_shared<voice_link::EventBroadcast>(io.get_executor(), 256);
  auto receiver = broadcast->subscribe();
  std::uint64_t sequence = 0;
  std::size_t mapped = 0;
  for (auto _ : state) {
    for (int i = 0; i < kNotifications; ++i) {
      json::value message = json::parse(line);
      const json::object& o = message.get_object();
      auto event = realtime::handle_item_event("thread-1", 1, sequence, o.at("method").get_string(),
                                               o.at("params"));
      if (!event) {
        state.SkipWithError("a valid frame was refused");
        return;
      }
      broadcast->send(std::move(*event));
      auto received = receiver.try_next();
      benchmark::DoNotOptimize(received);
      ++mapped;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(mapped * kDecoded));
}
BENCHMARK(BM_RealtimeAudioMapping)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoreutilsBase64Decode(benchmark::State& state) {
  namespace process = rovedizi::process;
  const auto file = std::filesystem::temp_directory_path() / "rovedizi-voice-bench.b64";
  {
    std::ofstream out(file, std::ios::binary);
    out << rovedizi::util::base64_encode(rovedizi::util::random_bytes(kDecoded * kNotifications));
  }
  for (auto _ : state) {
    process::ChildCommand command("/bin/sh");
    command.arg("-c").arg("base64 -d < \"$0\" > /dev/null").arg(file.string());
    command.stdout_mode = process::Stdio::Null;
    auto child = process::BlockingChild::start(std::move(command));
    if (!child) state.SkipWithError("base64 did not start");
    if (child->reap() != 0) state.SkipWithError("base64 -d failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDecoded *
                          kNotifications);
  std::filesystem::remove(file);
}
BENCHMARK(BM_CoreutilsBase64Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
