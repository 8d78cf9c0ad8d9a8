#include "sync/registry_room/room.h"

#include <spdlog/spdlog.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <deque>
#include <iterator>
#include <random>
#include <variant>

#include "registry/exchange.h"
#include "sync/registry_room/frames.h"
#include "sync/registry_room/http_pass.h"
#include "sync/wake/backoff.h"
#include "sync/wake/wake.h"
#include "util/notifier.h"
#include "util/overloaded.h"
#include "util/time.h"
#include "util/wake_set.h"

namespace rovedizi::sync::registry_room {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

void RegistrySyncStatus::set_error(std::optional<std::string> error) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(error);
}

std::optional<std::string> RegistrySyncStatus::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

StatusSnapshot status_snapshot(const RegistrySyncStatus& status) {
  StatusSnapshot snapshot;
  snapshot.last_pushed_ms = status.last_pushed_ms.load();
  snapshot.last_ack_ms = status.last_ack_ms.load();
  snapshot.rejoins = status.rejoins.load();
  snapshot.probes = status.probes.load();
  snapshot.full_resyncs = status.full_resyncs.load();
  snapshot.disconnects = status.disconnects.load();
  snapshot.rejected = status.rejected.load();
  snapshot.connected = status.connected.load();
  snapshot.synced = status.synced.load();
  return snapshot;
}

void RegistryPresenceTable::store(const std::string& device, std::int64_t stamp,
                                  Clock::time_point received) {
  std::lock_guard lock(mutex);
  entries.insert_or_assign(device, Entry{stamp, received});
}

std::vector<std::pair<std::string, std::int64_t>> live_presence(const RegistryPresenceTable& table,
                                                                Clock::time_point now) {
  std::vector<std::pair<std::string, std::int64_t>> live;
  std::lock_guard lock(table.mutex);
  for (const auto& [device, entry] : table.entries) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.received);
    if (age < kLivePresenceAge) live.emplace_back(device, entry.stamp);
  }
  return live;
}

std::optional<std::uint64_t> hello_cursor(const reg::Registry& replica) {
  if (replica.server_seq == 0 && replica.pending.empty() && replica.revision == 0) {
    return std::nullopt;
  }
  return replica.server_seq;
}

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current,
                                      std::chrono::nanoseconds cap) {
  return std::min(current * 2, cap);
}

// The room's shared pieces. Engine-thread state except the status and the presence table.
struct RoomState {
  explicit RoomState(asio::any_io_executor ex) : executor(ex), changed(ex), join_changed(ex) {}

  asio::any_io_executor executor;
  std::string device_id;
  std::shared_ptr<reg::SharedRegistry> replica;
  Connector connector;
  RoomTimings timings;
  util::TaskTracker* tasks = nullptr;
  std::shared_ptr<RegistrySyncStatus> status = std::make_shared<RegistrySyncStatus>();
  std::shared_ptr<RegistryPresenceTable> presence = std::make_shared<RegistryPresenceTable>();
  HttpPassPieces http;
  EventSink on_event;

  // The inboxes: one pending signal each, and the queue of presence stamps. The server keeps
  // a device's latest stamp only, so while no connection is in its main loop (between dials,
  // in a handshake, after the session ended) only the newest stamp waits.
  bool push = false;
  bool probe = false;
  bool redial = false;
  bool stop = false;
  std::deque<std::int64_t> stamps;
  bool live = false;  // a connection is in its main loop, taking the stamps in order
  // Woken whenever an inbox, the stop flag or the current link's texts change.
  util::Notifier changed;

  // The join reply: held until answered; `ended` once the session is over. `join_changed`
  // wakes on both.
  bool join_held = true;
  std::optional<std::expected<void, RoomError>> join;
  bool ended = false;
  util::Notifier join_changed;
  util::TaskTracker::TaskId session_task = 0;

  void publish(RegistryRoomEvent event) const {
    if (on_event) on_event(event);
  }
  void answer_join(std::expected<void, RoomError> outcome) {
    if (!join_held) return;
    join_held = false;
    join = std::move(outcome);
    join_changed.notify_all();
  }
  void start_pass() {
    if (http.transport) start_http_pass(http, *tasks);
  }
  void queue_stamp(std::int64_t at) {
    if (!live) stamps.clear();
    stamps.push_back(at);
  }
  // The connection left its main loop: of what it did not send, the newest stamp stays.
  void keep_newest_stamp() {
    live = false;
    if (stamps.size() > 1) stamps.erase(stamps.begin(), std::prev(stamps.end()));
  }
};

namespace {

// One connection's received texts, handed over one at a time by the link's pump.
struct LinkTexts {
  explicit LinkTexts(asio::any_io_executor ex) : drained(ex) {}
  std::deque<std::string> texts;
  bool closed = false;   // the driver ended: no more texts
  bool dropped = false;  // the session let go of the link
  util::Notifier drained;
};

// Moves the link's incoming texts into `link` while the session has taken the last one, so
// the socket driver's hand-over watchdog still sees a session that stops taking.
asio::awaitable<void> pump(std::shared_ptr<RoomState> room, std::shared_ptr<LinkTexts> link,
                           rpc::QueueReceiver<std::string> incoming) {
  for (;;) {
    while (!link->texts.empty() && !link->dropped) co_await link->drained.wait();
    if (link->dropped) co_return;
    auto text = co_await incoming.receive();
    if (link->dropped) co_return;
    if (!text) {
      link->closed = true;
      room->changed.notify_all();
      co_return;
    }
    link->texts.push_back(std::move(*text));
    room->changed.notify_all();
  }
}

// Waits for the room's next change or `deadline`, whichever comes first.
asio::awaitable<void> wait_change(std::shared_ptr<RoomState> room, Clock::time_point deadline) {
  util::WakeSet wakes(room->executor);
  wakes.add(room->changed);
  co_await wakes.wait(deadline);
}

asio::awaitable<void> wait_stop(std::shared_ptr<RoomState> room) {
  while (!room->stop) co_await room->changed.wait();
}

// The live connection as the session holds it.
struct Connection {
  rpc::QueueSender<std::string> outgoing;
  std::shared_ptr<LinkTexts> texts;
  util::TaskTracker::TaskId pump_task = 0;
};

class Session {
 public:
  explicit Session(std::shared_ptr<RoomState> room)
      : room_(std::move(room)),
        status_(*room_->status),
        backoff_(room_->timings.backoff_start),
        random_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    // A. Start.
    if (room_->http.transport) {
      room_->answer_join({});
      room_->start_pass();
    }
    resume_ = wake::subscribe_resume(room_->executor);
    network_ = wake::subscribe_network(room_->executor);
    for (;;) {
      // B. Dial.
      if (room_->stop) break;
      const std::uint64_t attempt = ++status_.dial_attempts;
      auto dialed = co_await dial();
      if (!dialed) break;  // stopped
      if (auto* error = std::get_if<RoomError>(&*dialed)) {
        if (room_->join_held) {
          room_->answer_join(std::unexpected(std::move(*error)));
          break;
        }
        if (error->which == RoomError::Case::ConnectTimeout) {
          spdlog::warn("registry dial timed out; backing off attempt={}", attempt);
          status_.set_error("dial timed out");
        } else {
          const std::string text = to_string(*error);
          spdlog::warn("registry dial failed; backing off error={} attempt={}", text, attempt);
          status_.set_error("dial failed: " + text);
        }
        room_->start_pass();
        const bool go_on = co_await backoff_wait();
        if (!go_on) break;
        continue;
      }
      connected_at_ = Clock::now();
      open_connection(std::get<Link>(std::move(*dialed)));
      const Outcome outcome = co_await connected();
      if (outcome == Outcome::Stop) break;
      // D. Disconnect path.
      const bool go_on = co_await disconnect();
      if (!go_on) break;
    }
    end();
  }

  void end() {
    drop_connection();
    room_->ended = true;
    room_->join_held = false;
    room_->join_changed.notify_all();
  }

 private:
  enum class Outcome { Stop, Disconnect };

  // The connector's outcome within the dial deadline: a link, the connector's error or
  // ConnectTimeout, or nothing when the stop flag turned true.
  asio::awaitable<std::optional<std::variant<Link, RoomError>>> dial() {
    asio::steady_timer deadline(room_->executor);
    deadline.expires_after(room_->timings.dial_deadline);
    auto connecting = room_->connector();
    auto race =
        std::move(connecting) || deadline.async_wait(asio::use_awaitable) || wait_stop(room_);
    auto first = co_await std::move(race);
    if (first.index() == 2) co_return std::nullopt;
    if (first.index() == 1)
      co_return std::variant<Link, RoomError>(RoomError::of(RoomError::Case::ConnectTimeout));
    auto link = std::get<0>(std::move(first));
    if (!link) co_return std::variant<Link, RoomError>(std::move(link.error()));
    co_return std::variant<Link, RoomError>(std::move(*link));
  }

  void open_connection(Link link) {
    conn_.outgoing = std::move(link.outgoing);
    conn_.texts = std::make_shared<LinkTexts>(room_->executor);
    conn_.pump_task =
        room_->tasks->spawn(pump(room_, conn_.texts, std::move(link.incoming)), "registry link");
    probe_deadline_.reset();
  }

  void drop_connection() {
    room_->keep_newest_stamp();
    if (!conn_.texts) return;
    conn_.texts->dropped = true;
    conn_.texts->drained.notify_all();
    conn_.outgoing.reset();  // the socket driver ends
    if (conn_.pump_task != 0) room_->tasks->cancel_task(conn_.pump_task);
    conn_ = Connection{};
  }

  asio::awaitable<bool> send(RegistryClientFrame frame) {
    std::string text = encode_client_frame(frame);
    auto sending = conn_.outgoing.send(std::move(text));
    const bool sent = co_await std::move(sending);
    co_return sent;
  }

  // P. Hands every unsent batch to the link; false at the first failure.
  asio::awaitable<bool> push_unsent() {
    std::vector<reg::PendingBatch> batches;
    {
      std::lock_guard lock(room_->replica->mutex);
      batches = reg::take_unsent_batches(room_->replica->replica);
    }
    for (auto& batch : batches) {
      Push frame{std::move(batch.batch), std::move(batch.ops)};
      auto sending = send(std::move(frame));
      const bool sent = co_await std::move(sending);
      if (!sent) co_return false;
    }
    co_return true;
  }

  // Q. One probe; the deadline is set by the first probe of a pending series only.
  asio::awaitable<bool> send_probe() {
    ++status_.probes;
    auto sending = send(Probe{});
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
    if (!probe_deadline_) probe_deadline_ = Clock::now() + room_->timings.probe_deadline;
    co_return true;
  }

  // H, then M: the handshake and the main loop on the current link.
  asio::awaitable<Outcome> connected() {
    std::optional<std::uint64_t> cursor;
    {
      std::lock_guard lock(room_->replica->mutex);
      cursor = hello_cursor(room_->replica->replica);
    }
    auto sending = send(Hello{cursor, room_->device_id});
    const bool hello = co_await std::move(sending);
    if (!hello) co_return Outcome::Disconnect;
    const auto state_due = Clock::now() + room_->timings.state_deadline;
    std::optional<State> state;
    while (!state) {
      if (room_->stop) co_return Outcome::Stop;
      auto& link = *conn_.texts;
      if (!link.texts.empty()) {
        std::string text = std::move(link.texts.front());
        link.texts.pop_front();
        link.drained.notify_all();
        auto frame = read_server_frame(text);
        if (!frame) {
          spdlog::warn("registry: bad frame during handshake error={}", to_string(frame.error()));
          spdlog::warn("registry: no state frame within deadline");
          co_return Outcome::Disconnect;
        }
        if (auto* got = std::get_if<State>(&*frame)) state = std::move(*got);
        continue;
      }
      if (link.closed || Clock::now() >= state_due) {
        spdlog::warn("registry: no state frame within deadline");
        co_return Outcome::Disconnect;
      }
      auto waiting = wait_change(room_, state_due);
      co_await std::move(waiting);
    }
    {
      std::lock_guard lock(room_->replica->mutex);
      const auto merged = reg::apply_remote_rows(room_->replica->replica, state->seq, state->full,
                                                 state->gc_floor, std::move(state->rows));
      if (state->full) ++status_.full_resyncs;
      if (merged == reg::RemoteApply::Reseeding) {
        spdlog::info("registry: server behind local state; re-seeding");
      }
    }
    store_presence(state->presence);
    status_.connected = true;
    status_.synced = true;
    status_.last_pushed_ms = wall_ms();
    status_.next_retry_ms = 0;
    status_.set_error(std::nullopt);
    if (room_->join_held) {
      room_->answer_join({});
    } else {
      ++status_.rejoins;
    }
    room_->publish(RegistryRoomEvent::Joined);
    room_->publish(RegistryRoomEvent::RegistryChanged);
    room_->push = false;  // this push covers any request made so far
    const bool pushed = co_await push_unsent();
    if (!pushed) co_return Outcome::Disconnect;
    last_activity_ = Clock::now();
    probe_deadline_.reset();
    room_->live = true;
    co_return co_await main_loop();
  }

  void store_presence(const std::vector<std::pair<std::string, std::int64_t>>& stamps) {
    const auto now = Clock::now();
    std::lock_guard lock(room_->presence->mutex);
    for (const auto& [device, at] : stamps) {
      room_->presence->entries.insert_or_assign(device, RegistryPresenceTable::Entry{at, now});
    }
  }

  enum Source {
    Text,
    PushSignal,
    Stamp,
    ProbeSignal,
    Redial,
    Idle,
    ProbeTimer,
    StopFlag,
    kSources
  };

  // M. One event per round, a random one of those ready.
  asio::awaitable<Outcome> main_loop() {
    for (;;) {
      const auto now = Clock::now();
      const auto idle_due = last_activity_ + room_->timings.idle_probe;
      const auto probe_due = probe_deadline_.value_or(now + std::chrono::hours(24));
      auto& link = *conn_.texts;
      std::array<bool, kSources> ready{};
      ready[Text] = !link.texts.empty() || link.closed;
      ready[PushSignal] = room_->push;
      ready[Stamp] = !room_->stamps.empty();
      ready[ProbeSignal] = room_->probe;
      ready[Redial] = room_->redial;
      ready[Idle] = now >= idle_due;
      ready[ProbeTimer] = probe_deadline_ && now >= *probe_deadline_;
      ready[StopFlag] = room_->stop;
      std::vector<Source> sources;
      for (int i = 0; i < kSources; ++i) {
        if (ready[i]) sources.push_back(static_cast<Source>(i));
      }
      if (sources.empty()) {
        auto waiting = wait_change(room_, std::min(idle_due, probe_due));
        co_await std::move(waiting);
        continue;
      }
      std::uniform_int_distribution<std::size_t> pick(0, sources.size() - 1);
      switch (sources[pick(random_)]) {
        case Text: {
          if (link.texts.empty()) co_return Outcome::Disconnect;  // closed
          std::string text = std::move(link.texts.front());
          link.texts.pop_front();
          link.drained.notify_all();
          last_activity_ = Clock::now();
          probe_deadline_.reset();
          auto frame = read_server_frame(text);
          if (!frame) {
            spdlog::warn("registry: unparseable frame error={}", to_string(frame.error()));
            co_return Outcome::Disconnect;
          }
          if (!handle_frame(std::move(*frame))) co_return Outcome::Disconnect;
          break;
        }
        case PushSignal: {
          room_->push = false;
          const bool pushed = co_await push_unsent();
          if (!pushed) co_return Outcome::Disconnect;
          break;
        }
        case Stamp: {
          const std::int64_t at = room_->stamps.front();
          room_->stamps.pop_front();
          auto sending = send(PresenceStamp{at});
          const bool sent = co_await std::move(sending);
          if (!sent) co_return Outcome::Disconnect;
          break;
        }
        case ProbeSignal: {
          room_->probe = false;
          const bool sent = co_await send_probe();
          if (!sent) co_return Outcome::Disconnect;
          break;
        }
        case Redial:
          room_->redial = false;
          spdlog::info("registry: redial requested");
          co_return Outcome::Disconnect;
        case Idle: {
          const bool sent = co_await send_probe();
          if (!sent) co_return Outcome::Disconnect;
          last_activity_ = Clock::now();
          break;
        }
        case ProbeTimer:
          spdlog::warn("registry: probe unanswered past deadline; redialing");
          co_return Outcome::Disconnect;
        case StopFlag:
          co_return Outcome::Stop;
        case kSources:
          break;
      }
    }
  }

  // F. False when the frame calls for the disconnect path (a broadcast gap).
  bool handle_frame(RegistryServerFrame frame) {
    return std::visit(util::Overloaded{
                          [&](State& state) {
                            {
                              std::lock_guard lock(room_->replica->mutex);
                              reg::apply_remote_rows(room_->replica->replica, state.seq, state.full,
                                                     state.gc_floor, std::move(state.rows));
                            }
                            store_presence(state.presence);
                            room_->publish(RegistryRoomEvent::RegistryChanged);
                            return true;
                          },
                          [&](Rows& rows) {
                            // A sequence at the top of its range has no next one: every
                            // broadcast is then at or below it.
                            bool gap = false;
                            {
                              std::lock_guard lock(room_->replica->mutex);
                              auto& replica = room_->replica->replica;
                              const std::uint64_t before = replica.server_seq;
                              ++replica.revision;
                              replica.unlogged_changes = true;
                              for (auto& row : rows.rows) reg::put_row(replica, std::move(row));
                              const bool ahead = rows.seq > before;
                              if (ahead && rows.seq - before == 1) replica.server_seq = rows.seq;
                              gap = ahead && rows.seq - before > 1;
                            }
                            status_.last_pushed_ms = wall_ms();
                            room_->publish(RegistryRoomEvent::RegistryChanged);
                            if (gap) {
                              spdlog::warn("registry: broadcast seq gap; resyncing seq={}",
                                           rows.seq);
                              return false;
                            }
                            return true;
                          },
                          [&](Ack& ack) {
                            {
                              std::lock_guard lock(room_->replica->mutex);
                              reg::ack_batch(room_->replica->replica, ack.batch);
                            }
                            status_.last_ack_ms = wall_ms();
                            room_->publish(RegistryRoomEvent::RegistryChanged);
                            return true;
                          },
                          [&](Presence& presence) {
                            room_->presence->store(presence.device, presence.at, Clock::now());
                            room_->publish(RegistryRoomEvent::PresenceChanged);
                            return true;
                          },
                          [&](ProbeOk&) {
                            status_.last_pushed_ms = wall_ms();
                            return true;
                          },
                          [&](Error& error) {
                            ++status_.rejected;
                            spdlog::warn("registry: server rejected a frame code={} message={}",
                                         error.code, error.message);
                            return true;
                          },
                      },
                      frame);
  }

  // D. False when the session ends here.
  asio::awaitable<bool> disconnect() {
    drop_connection();
    {
      std::lock_guard lock(room_->replica->mutex);
      reg::mark_batches_unsent(room_->replica->replica);
    }
    const bool was_connected = status_.connected.exchange(false);
    ++status_.disconnects;
    status_.set_error("connection dropped");
    room_->publish(RegistryRoomEvent::Disconnected);
    if (room_->join_held) {
      room_->answer_join(std::unexpected(RoomError::of(RoomError::Case::HandshakeFailed)));
      co_return false;
    }
    if (was_connected && Clock::now() - connected_at_ >= room_->timings.stable_connection) {
      backoff_ = room_->timings.backoff_start;
    }
    room_->start_pass();
    const bool go_on = co_await backoff_wait();
    co_return go_on;
  }

  // C. False when the stop flag ended the wait.
  asio::awaitable<bool> backoff_wait() {
    resume_.drain();
    network_.drain();
    const auto wait = wake::parked(backoff_, wake::network_path_lost.load());
    status_.next_retry_ms = static_cast<std::uint64_t>(
        wall_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    asio::steady_timer timer(room_->executor);
    timer.expires_after(wait);
    auto race = timer.async_wait(asio::use_awaitable) || resume_.receive() || network_.receive() ||
                wait_stop(room_);
    auto ended = co_await std::move(race);
    status_.next_retry_ms = 0;
    switch (ended.index()) {
      case 0:
        backoff_ = next_backoff(backoff_, room_->timings.backoff_cap);
        co_return true;
      case 3:
        co_return false;
      default:
        backoff_ = room_->timings.backoff_start;
        co_return true;
    }
  }

  std::shared_ptr<RoomState> room_;
  RegistrySyncStatus& status_;
  std::chrono::nanoseconds backoff_;
  std::minstd_rand random_;
  wake::Receiver resume_;
  wake::Receiver network_;
  Connection conn_;
  Clock::time_point connected_at_{};
  Clock::time_point last_activity_{};
  std::optional<Clock::time_point> probe_deadline_;
};

asio::awaitable<void> run_session(std::shared_ptr<RoomState> room) {
  Session session(room);
  try {
    co_await session.run();
  } catch (...) {
    session.end();
    throw;
  }
}

// Ends the session unless the join succeeded (a failed or abandoned join leaves nothing).
struct JoinGuard {
  std::shared_ptr<RoomState> room;
  bool keep = false;
  ~JoinGuard() {
    if (keep || !room) return;
    room->stop = true;
    room->changed.notify_all();
    if (room->session_task != 0) room->tasks->cancel_task(room->session_task);
  }
};

}  // namespace

RegistryRoomHandle::RegistryRoomHandle(std::shared_ptr<RoomState> state)
    : state_(std::move(state)) {}
RegistryRoomHandle::RegistryRoomHandle(RegistryRoomHandle&&) noexcept = default;
RegistryRoomHandle& RegistryRoomHandle::operator=(RegistryRoomHandle&& other) noexcept {
  if (this != &other) {
    RegistryRoomHandle old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

RegistryRoomHandle::~RegistryRoomHandle() {
  if (!state_) return;
  asio::dispatch(state_->executor, [room = state_] {
    room->stop = true;
    room->changed.notify_all();
    if (!room->ended && room->session_task != 0) room->tasks->cancel_task(room->session_task);
  });
}

namespace {

template <class F>
void post_to(const std::shared_ptr<RoomState>& state, F f) {
  if (!state) return;
  asio::dispatch(state->executor, [room = state, f = std::move(f)] {
    f(*room);
    room->changed.notify_all();
  });
}

}  // namespace

void RegistryRoomHandle::request_push() const {
  post_to(state_, [](RoomState& room) { room.push = true; });
}
void RegistryRoomHandle::request_probe() const {
  post_to(state_, [](RoomState& room) { room.probe = true; });
}
void RegistryRoomHandle::request_redial() const {
  post_to(state_, [](RoomState& room) { room.redial = true; });
}
void RegistryRoomHandle::send_presence(std::int64_t at) const {
  post_to(state_, [at](RoomState& room) { room.queue_stamp(at); });
}

std::size_t RegistryRoomHandle::waiting_stamps() const {
  return state_->stamps.size();
}

asio::awaitable<void> RegistryRoomHandle::ended() const {
  const auto room = state_;
  while (!room->ended) co_await room->join_changed.wait();
}

const std::shared_ptr<RegistrySyncStatus>& RegistryRoomHandle::status() const {
  return state_->status;
}
const std::shared_ptr<RegistryPresenceTable>& RegistryRoomHandle::presence() const {
  return state_->presence;
}

asio::awaitable<std::expected<RegistryRoomHandle, RoomError>> run_room(RoomInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  auto room = std::make_shared<RoomState>(executor);
  room->device_id = std::move(inputs.device_id);
  room->replica = std::move(inputs.replica);
  room->connector = std::move(inputs.connector);
  room->timings = inputs.timings;
  room->tasks = inputs.tasks;
  room->on_event = std::move(inputs.on_event);
  if (inputs.http) {
    room->http.transport = std::make_shared<RegistryHttpTransport>(std::move(*inputs.http));
  }
  room->http.replica = room->replica;
  room->http.status = room->status;
  room->http.presence = room->presence;
  room->http.on_event = room->on_event;
  room->http.running = std::make_shared<std::atomic<bool>>(false);
  JoinGuard guard{room};
  room->session_task = room->tasks->spawn(run_session(room), "registry room session");
  if (room->session_task == 0) co_return std::unexpected(RoomError::of(RoomError::Case::Stopped));
  while (!room->join && !room->ended) co_await room->join_changed.wait();
  if (!room->join) co_return std::unexpected(RoomError::of(RoomError::Case::EndedBeforeJoining));
  if (!*room->join) co_return std::unexpected(room->join->error());
  guard.keep = true;
  co_return RegistryRoomHandle(room);
}

}  // namespace rovedizi::sync::registry_room
