// A viewer of a chat while a turn streams text into it: the engine's cost of one transcript
// delta (the history refresh after the change and the frame for the viewer) and the frame's
// size, for a chat of 50 and of 5,000 entries. The goal: a delta costs the same whatever the
// length of the transcript. "WholeRead" is the plain way (re-read and re-fold every entry,
// diff the whole list) for comparison.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_delta.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/transcript_history.h"

namespace {

using namespace rovedizi;
using chat_doc::MessagePart;

struct StreamingChat {
  explicit StreamingChat(int entries) {
    doc = chat_doc::schema::write_schema_version("bench").value();
    for (int i = 0; i < entries; ++i) {
      auto e = dochost::make_user_entry("m" + std::to_string(i),
                                        "a message of ordinary length, number " + std::to_string(i),
                                        i, "device-a");
      if (i % 2) e.role = chat_doc::EntryRole::Assistant;
      (void)chat_doc::schema::append_message(*doc, e);
    }
    streaming.emplace(chat_doc::schema::begin_streaming_entry(*doc, "live", "device-a", 1).value());
    parts.push_back(MessagePart{MessagePart::Text{"p1", ""}});
  }
  // One text chunk of the running turn.
  void append_chunk(int i) {
    std::get<MessagePart::Text>(parts[0].value).text += "chunk " + std::to_string(i) + " ";
    (void)chat_doc::schema::sync_streaming_parts(*streaming, parts);
  }

  chat_doc::ChatDocPtr doc;
  std::optional<chat_doc::schema::StreamingEntry> streaming;
  std::vector<MessagePart> parts;
};

void report(benchmark::State& state, std::uint64_t bytes, std::uint64_t frames) {
  state.counters["frame_bytes"] =
      benchmark::Counter(frames ? static_cast<double>(bytes) / static_cast<double>(frames) : 0);
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames));
}

// Ends one measured delta: serializes the frame (part of what the engine does for a viewer).
void finish_delta(benchmark::State& state, std::chrono::steady_clock::time_point start,
                  const std::optional<boost::json::value>& frame, std::uint64_t& bytes,
                  std::uint64_t& frames) {
  const std::string text = frame ? boost::json::serialize(*frame) : std::string();
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  bytes += text.size();
  frames += frame ? 1 : 0;
}

void ViewerDelta(benchmark::State& state) {
  StreamingChat chat(static_cast<int>(state.range(0)));
  dochost::TranscriptChangeTracker tracker;
  auto subscription = chat.doc->document().subscribe(
      [&](const crdt::DocEvent& e) { tracker.track(e, chat.doc->document()); });
  chat_doc::transcript_delta::FrameProducer producer;
  auto first = tracker.refresh(*chat.doc, "bench").value();
  producer.next(*first.entries, first.baseline, std::nullopt);
  std::uint64_t bytes = 0, frames = 0;
  int i = 0;
  for (auto _ : state) {
    chat.append_chunk(i++);
    const auto start = std::chrono::steady_clock::now();
    auto history = tracker.refresh(*chat.doc, "bench").value();
    auto frame = producer.next(*history.entries, history.baseline, std::nullopt);
    finish_delta(state, start, frame, bytes, frames);
  }
  report(state, bytes, frames);
}

void WholeReadDelta(benchmark::State& state) {
  StreamingChat chat(static_cast<int>(state.range(0)));
  chat_doc::transcript_delta::FrameProducer producer;
  auto marks = std::make_shared<const chat_doc::ReplayBaseline>();
  producer.next(
      chat_doc::schema::fold_continuations(chat_doc::schema::read_messages(*chat.doc).value()),
      marks, std::nullopt);
  std::uint64_t bytes = 0, frames = 0;
  int i = 0;
  for (auto _ : state) {
    chat.append_chunk(i++);
    const auto start = std::chrono::steady_clock::now();
    auto entries =
        chat_doc::schema::fold_continuations(chat_doc::schema::read_messages(*chat.doc).value());
    auto frame = producer.next(entries, marks, std::nullopt);
    finish_delta(state, start, frame, bytes, frames);
  }
  report(state, bytes, frames);
}

// A turn of 10,000 text chunks.
BENCHMARK(ViewerDelta)
    ->Arg(50)
    ->Arg(5000)
    ->Iterations(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(WholeReadDelta)
    ->Arg(50)
    ->Arg(5000)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
