#include "sync/registry_room/http_pass.h"

#include <spdlog/spdlog.h>

#include "registry/exchange.h"
#include "sync/registry_room/frames.h"
#include "util/json_read.h"
#include "util/time.h"

namespace rovedizi::sync::registry_room {

namespace asio = boost::asio;

std::string push_body(const reg::PendingBatch& batch) {
  std::string out;
  reg::append_batch_json(out, batch);
  return out;
}

bool acknowledges(std::string_view reply, std::string_view pushed) {
  auto parsed = util::json_parse(reply);
  if (!parsed || !parsed->is_object()) return false;
  const auto& o = parsed->get_object();
  const auto* batch = o.if_contains("batch");
  const auto* seq = o.if_contains("seq");
  if (batch == nullptr || !batch->is_string() || seq == nullptr) return false;
  const bool seq_ok = seq->is_uint64() || (seq->is_int64() && seq->get_int64() >= 0);
  return seq_ok && batch->get_string() == pushed;
}

std::expected<PullBody, RegistryFrameError> read_pull_body(std::string_view text) {
  auto state = read_state_body(text);
  if (!state) return std::unexpected(state.error());
  return PullBody{state->seq, state->full, state->gc_floor, std::move(state->rows),
                  std::move(state->presence)};
}

std::int64_t wall_ms() {
  return util::now_unix_ms_or_zero();
}

namespace {

void publish(const HttpPassPieces& pieces) {
  if (pieces.on_event) pieces.on_event(RegistryRoomEvent::RegistryChanged);
}

// Clears the pass-in-progress flag however the pass ends.
struct RunningFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~RunningFlag() { flag->store(false); }
};

}  // namespace

asio::awaitable<void> http_push_pull(HttpPassPieces pieces) {
  const RunningFlag running{pieces.running};
  std::vector<reg::PendingBatch> batches;
  {
    std::lock_guard lock(pieces.replica->mutex);
    batches = reg::take_unsent_batches(pieces.replica->replica);
  }
  bool failed = false;
  for (const auto& batch : batches) {
    auto pushing = pieces.transport->push(push_body(batch));
    auto reply = co_await std::move(pushing);
    if (!reply) {
      spdlog::warn("registry: http push failed; will retry error={}", reply.error().display());
      failed = true;
      break;
    }
    // Only a reply naming this batch acknowledges it: acknowledging whatever id the reply
    // names would drop a queued batch the server never received.
    if (!acknowledges(*reply, batch.batch)) {
      spdlog::warn("registry: http push ack unreadable; will retry");
      failed = true;
      break;
    }
    {
      std::lock_guard lock(pieces.replica->mutex);
      reg::ack_batch(pieces.replica->replica, batch.batch);
    }
    pieces.status->last_ack_ms = wall_ms();
    publish(pieces);
  }
  std::uint64_t since = 0;
  {
    std::lock_guard lock(pieces.replica->mutex);
    if (failed) reg::mark_batches_unsent(pieces.replica->replica);
    since = pieces.replica->replica.server_seq;
  }
  auto pulling = pieces.transport->pull(since);
  auto body = co_await std::move(pulling);
  if (!body) {
    spdlog::warn("registry: http pull failed; will retry error={}", body.error().display());
    co_return;
  }
  auto pulled = read_pull_body(*body);
  if (!pulled) {
    spdlog::warn("registry: http pull body unparseable error={}", to_string(pulled.error()));
    co_return;
  }
  {
    std::lock_guard lock(pieces.replica->mutex);
    reg::apply_remote_rows(pieces.replica->replica, pulled->seq, pulled->full, pulled->gc_floor,
                           std::move(pulled->rows));
  }
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(pieces.presence->mutex);
    for (const auto& [device, at] : pulled->presence) {
      pieces.presence->entries.insert_or_assign(device, RegistryPresenceTable::Entry{at, now});
    }
  }
  pieces.status->synced = true;
  pieces.status->last_pushed_ms = wall_ms();
  publish(pieces);
}

void start_http_pass(const HttpPassPieces& pieces, util::TaskTracker& tasks) {
  if (!pieces.transport) return;
  if (pieces.running->exchange(true)) return;
  if (tasks.spawn(http_push_pull(pieces), "registry http pass") == 0) pieces.running->store(false);
}

}  // namespace rovedizi::sync::registry_room
