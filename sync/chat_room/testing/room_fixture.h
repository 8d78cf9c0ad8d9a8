#pragma once

// A chat room under test: an in-memory sink that records what the room did, and the shared fake
// links (socket/testing/fake_links.h) for the frames it sends and receives.

#include <boost/asio.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/chat_room/frames.h"
#include "sync/chat_room/room.h"
#include "sync/socket/testing/fake_links.h"
#include "util/task_tracker.h"

namespace rovedizi::sync::chat_room::testing {

namespace asio = boost::asio;

// The fake sink's own failures, shown by their own texts.
enum class FakeStoreError { DiskFull, Locked };
inline std::string to_string(FakeStoreError error) {
  return error == FakeStoreError::DiskFull ? "disk full" : "locked";
}
// Returns the bare `unexpected`, which converts to whichever `expected` type the calling coroutine
// returns.
inline std::unexpected<util::KeptError> fake_failure(FakeStoreError error) {
  return std::unexpected(util::KeptError(error));
}

// The sink's durable outbox and document, in memory; each store step can be made to fail.
class FakeSink : public Chat2RoomSink {
 public:
  struct Row {
    std::string batch_id;
    std::string bytes;
    bool needs_checkpoint = false;
  };
  std::vector<Row> outbox;
  std::uint64_t cursor = 0;
  bool verified = true;
  // One answer for every version asked about; the encoded version itself is not looked at.
  bool covers = true;
  bool fail_append = false;
  // Fails both the single and the grouped delete, before either touches the outbox.
  bool fail_ack = false;
  bool fail_mark = false;
  // Matched against the row's bytes, not the sequence number passed along with them; see `record`.
  std::set<std::uint64_t> missing_deps;  // row seqs whose import reports missing history
  std::vector<std::pair<std::string, std::uint64_t>> imported;  // bytes, seq (replay: "r:")
  std::vector<std::pair<std::string, std::uint64_t>> checkpoints;
  // Only resets land here; cursor raises through `advance_synced_seq` or an import leave no entry.
  std::vector<std::uint64_t> set_calls;
  std::vector<std::vector<std::string>> ack_groups;    // each grouped delete's batch ids
  std::vector<std::vector<std::uint64_t>> row_groups;  // each grouped import's sequence numbers

  bool skip_cursor_repair() override { return verified; }
  // Assigns outright, so this is the one operation that can lower the cursor; the others take a
  // maximum.
  void reset_synced_seq(std::uint64_t seq) override {
    set_calls.push_back(seq);
    cursor = seq;
  }
  asio::awaitable<PendingBatches> pending_batches() override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : outbox) {
      // Marked rows stay in the outbox but are no longer offered for sending.
      if (!r.needs_checkpoint) out.emplace_back(r.batch_id, r.bytes);
    }
    co_return out;
  }
  asio::awaitable<Status> append_outbox(std::string id, std::string bytes) override {
    if (fail_append) co_return fake_failure(FakeStoreError::DiskFull);
    // A repeated id succeeds without changing anything: the first bytes and the checkpoint mark
    // are kept.
    if (!find(id)) outbox.push_back({id, bytes, false});
    co_return Status{};
  }
  asio::awaitable<Status> remove_batch(std::string id) override {
    if (fail_ack) co_return fake_failure(FakeStoreError::Locked);
    std::erase_if(outbox, [&](const Row& r) { return r.batch_id == id; });
    co_return Status{};
  }
  asio::awaitable<Status> remove_batches(std::vector<std::string> ids) override {
    // The failure check comes before the first erase, which keeps the delete all or nothing; a
    // failed call is not added to `ack_groups` either.
    if (fail_ack) co_return fake_failure(FakeStoreError::Locked);
    for (const auto& id : ids) {
      std::erase_if(outbox, [&](const Row& r) { return r.batch_id == id; });
    }
    ack_groups.push_back(std::move(ids));
    co_return Status{};
  }
  asio::awaitable<Status> mark_needs_checkpoint(std::string id) override {
    if (fail_mark) co_return fake_failure(FakeStoreError::Locked);
    // An unknown id is ignored and still reports success.
    if (auto* r = find(id)) r->needs_checkpoint = true;
    co_return Status{};
  }
  asio::awaitable<bool> import_row(std::string bytes, std::uint64_t seq) override {
    co_return record(std::move(bytes), seq);
  }
  asio::awaitable<bool> import_replay_row(std::string bytes, std::uint64_t seq) override {
    co_return record("r:" + bytes, seq);
  }
  asio::awaitable<std::vector<bool>> import_rows(
      std::vector<std::pair<std::string, std::uint64_t>> rows, bool replay) override {
    std::vector<bool> answers;
    std::vector<std::uint64_t> seqs;
    for (auto& [bytes, seq] : rows) {
      seqs.push_back(seq);
      answers.push_back(record(replay ? "r:" + bytes : std::move(bytes), seq));
      // The row with missing history is itself answered and recorded before the loop ends. With
      // sequence numbers 4, 5, 6 and 5 in `missing_deps`, the answers are false, true, the group
      // is 4, 5, and row 6 is never imported.
      if (answers.back()) break;
    }
    row_groups.push_back(std::move(seqs));
    co_return answers;
  }
  asio::awaitable<Status> import_checkpoint(std::string bytes, std::uint64_t seq) override {
    checkpoints.emplace_back(std::move(bytes), seq);
    // An older checkpoint is still recorded but cannot pull the cursor back.
    cursor = std::max(cursor, seq);
    co_return Status{};
  }
  bool frontier_covered(std::string_view) override { return covers; }
  void advance_synced_seq(std::uint64_t seq) override { cursor = std::max(cursor, seq); }

  // The pointer goes into the `outbox` vector, so it is good only until a row is added or erased.
  Row* find(const std::string& id) {
    for (auto& r : outbox) {
      if (r.batch_id == id) return &r;
    }
    return nullptr;
  }

 private:
  // Shared by all the row imports. The row is logged first, so `imported` also holds rows that
  // were reported as missing history; for those the cursor stays where it was.
  bool record(std::string bytes, std::uint64_t seq) {
    imported.emplace_back(std::move(bytes), seq);
    for (auto s : missing_deps) {
      // Fits the payload `row_frame` writes: with 5 in `missing_deps`, "u@5" and the replayed
      // "r:u@5" match, while "u@15" does not because the "@" is part of the suffix.
      if (imported.back().first.ends_with("@" + std::to_string(s))) return true;
    }
    cursor = std::max(cursor, seq);
    return false;
  }
};

using socket::testing::ServerEnd;
using FakeServer = socket::testing::FakeServer<ChatClientError>;

inline ChatConnector fake_connector(std::shared_ptr<FakeServer> server) {
  return socket::testing::fake_connector(std::move(server), ChatClientError::web_socket("never"));
}

// Server frames, as the edge writes them.
inline std::string server_frame(std::uint8_t kind, std::string_view header,
                                std::string_view payload = {}) {
  // Layout: one kind byte, the header length in four bytes, the header, then the payload, which
  // has no length of its own and runs to the end.
  std::string f(1, static_cast<char>(kind));
  const auto h = static_cast<std::uint32_t>(header.size());
  // Lowest byte first: `rows_done(7)` has a 13-byte header, so the length bytes are 13, 0, 0, 0.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  f += header;
  f += payload;
  return f;
}
inline std::string state_frame(std::uint64_t head, std::uint64_t cp_seq = 0,
                               std::uint64_t cp_size = 0, std::string_view frontier = {}) {
  return server_frame(kState,
                      "{\"headSeq\":" + std::to_string(head) +
                          ",\"seqFloor\":0,\"checkpointSeq\":" + std::to_string(cp_seq) +
                          ",\"checkpointSize\":" + std::to_string(cp_size) + "}",
                      frontier);
}
// `batch` goes into the JSON unescaped, so it must not contain quotes or backslashes. The payload
// ends in the sequence number so that `FakeSink` can recognise the row.
inline std::string row_frame(std::uint64_t seq, std::string_view batch = "x") {
  return server_frame(kRow,
                      "{\"seq\":" + std::to_string(seq) + ",\"device\":\"other\",\"batchId\":\"" +
                          std::string(batch) + "\"}",
                      "u@" + std::to_string(seq));
}
inline std::string rows_done(std::uint64_t head) {
  return server_frame(kRowsDone, "{\"headSeq\":" + std::to_string(head) + "}");
}
inline std::string ack_frame(std::string_view batch, std::uint64_t seq) {
  return server_frame(
      kAck, "{\"batchId\":\"" + std::string(batch) + "\",\"seq\":" + std::to_string(seq) + "}");
}

class RoomFixture : public socket::testing::LinkFixture<ChatClientError> {
 public:
  // Coroutines still running hold raw pointers to this fixture, so they are stopped and the
  // context is run until the tracker is empty before any member is destroyed.
  ~RoomFixture() {
    if (room) room->stop();
    tasks.cancel();
    run_until([this] { return tasks.size() == 0; });
  }

  // The callbacks capture `this`, so they must not outlive the fixture. `timings` is copied here,
  // so changes made after this call do not reach the room.
  ChatRoomInputs inputs() {
    ChatRoomInputs in;
    in.chat_id = "c1";
    in.device_id = "dA";
    in.sink = sink;
    in.connector = fake_connector(server);
    in.checkpoint_source =
        [this]() -> asio::awaitable<std::expected<std::string, ChatClientError>> {
      ++downloads;
      co_return std::string("checkpoint");
    };
    in.on_event = [this](const RoomEvent& e) { events.push_back(e); };
    in.timings = timings;
    return in;
  }

  std::shared_ptr<ChatRoom> make_room(ChatRoomInputs in) {
    room = std::make_shared<ChatRoom>(io.get_executor(), std::move(in));
    // The room keeps a plain pointer to the fixture's tracker, set before anyone can start the
    // room.
    room->tasks = &tasks;
    return room;
  }

  // Starts the room; `started` holds the first outcome once known.
  void start() {
    // A room already made with custom inputs is kept.
    if (!room) make_room(inputs());
    // The fixture is passed as an argument rather than captured: arguments are copied into the
    // coroutine's frame, while the lambda object is gone at the end of this statement.
    tasks.spawn(
        [](RoomFixture* f) -> asio::awaitable<void> {
          auto starting = start_room(f->room, &f->tasks);
          auto outcome = co_await std::move(starting);
          f->started.emplace(std::move(outcome));
        }(this),
        "start");
  }

  // Runs an awaitable to its end on the fixture's context.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    // The coroutine writes through a pointer to the local `out`, so this function has to keep
    // running the context until the value is there.
    tasks.spawn(
        [](asio::awaitable<T> t, std::optional<T>* o) -> asio::awaitable<void> {
          o->emplace(co_await std::move(t));
        }(std::move(task), &out),
        "run");
    run_until([&] { return out.has_value(); });
    return std::move(*out);
  }
  // Separate because there is no `optional<void>` to hold a result; a flag marks the end instead.
  void run(asio::awaitable<void> task) {
    bool done = false;
    tasks.spawn(
        [](asio::awaitable<void> t, bool* d) -> asio::awaitable<void> {
          co_await std::move(t);
          *d = true;
        }(std::move(task), &done),
        "run");
    run_until([&] { return done; });
  }

  // The next frame the room sent on link `index`, decoded.
  std::optional<ChatFrame> next_frame(std::size_t index = 0) {
    auto bytes = next_sent(index);
    // Nothing to decode when `next_sent` gives no bytes.
    if (!bytes) return std::nullopt;
    return parse_pulled_frame(*bytes);
  }

  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  ChatRoomTimings timings;
  std::vector<RoomEvent> events;
  std::shared_ptr<ChatRoom> room;
  // Empty while the start is still pending; once filled, the inner value tells success from
  // failure.
  std::optional<std::expected<util::TaskTracker::TaskId, ChatClientError>> started;
  // Counts calls to the default checkpoint source from `inputs`; a source supplied by the test
  // does not raise it.
  int downloads = 0;
};

}  // namespace rovedizi::sync::chat_room::testing
