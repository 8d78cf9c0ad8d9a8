/*
 * Speaks JSON-RPC 2.0 with a child process, one JSON object per line over its stdin and stdout.
 * Callers queue frames, which a writer coroutine sends; a reader coroutine hands each reply to the
 * slot waiting under its id, and requests and notifications to a bounded inbox or the voice route.
 * Both work on one shared state, whose three mutexes are locked one at a time here. Once stdout
 * ends, a write fails or `stop` is called, the peer counts as closed and the requests still
 * waiting are failed.
 */
#include "harness/jsonrpc/peer.h"
#include "harness/jsonrpc/peer_closed.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json.hpp>

#include "harness/lossy_lines.h"
#include "util/channel_ops.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/task_tracker.h"
#include "util/utf8.h"

namespace rovedizi::harness::jsonrpc {

namespace asio = boost::asio;
namespace json = boost::json;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kSignInPrefix =
    "Open the following link to authenticate the ACP server: ";
// When this many messages wait, the reader pauses and leaves the child's stdout unread, replies
// included. The adapter therefore has to keep taking messages while one of its requests is
// waiting.
constexpr std::size_t kInboxCapacity = 256;

// Our own reason a request failed: the peer is gone, or the reply could not be read (the JSON
// reader's error).
using Failed = std::variant<PeerGone, util::JsonReadError>;
// A reply: the result value, the peer's error answer, or our own failure.
using Reply = std::variant<json::value, HarnessError::PeerReply, Failed>;

// The place where one request waits. The channel has room for one reply, so a reply that arrives
// before the request starts to receive is kept.
struct Slot {
  explicit Slot(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(error_code, Reply)> channel;
};

}  // namespace

std::string to_string(const PeerGone& gone) {
  switch (gone.reason) {
    case PeerGone::Reason::Exited:
      return "app-server exited before responding";
    case PeerGone::Reason::StdinClosed:
      // The write error is known when a write failed, but not when a request was refused because
      // the writer had already ended.
      return gone.write_error ? "app-server stdin closed (" + gone.write_error.message() + ")"
                              : "app-server stdin closed";
  }
  return "app-server exited before responding";
}

namespace detail {

// Frames for the writer, in order. Pushing fails once the writer has ended.
struct Outgoing {
  explicit Outgoing(asio::any_io_executor executor) : bell(std::move(executor), 1) {}
  std::mutex mutex;
  std::deque<std::string> frames;
  bool writer_ended = false;
  // Set once no handle is left. New frames are then refused, while the writer still sends those
  // already queued before it ends.
  bool handles_gone = false;
  // Wakes the writer. One stored ring is enough, because the writer empties the whole queue each
  // time it wakes.
  asio::experimental::concurrent_channel<void(error_code)> bell;

  bool push(std::string frame) {
    {
      std::lock_guard lock(mutex);
      if (writer_ended || handles_gone) return false;
      frames.push_back(std::move(frame));
    }
    // Rung after the frame is queued; the other way round, the writer could wake, find nothing and
    // sleep on. A full bell refuses the ring, which is harmless since a wake-up is already stored.
    bell.try_send(error_code{});
    return true;
  }
};

// What the handles and both coroutines share. Each mutex guards its own part, and a slot belongs
// to whoever removes it from `pending`, so a request is answered once.
struct PeerState {
  explicit PeerState(asio::any_io_executor ex) : executor(ex), outgoing(ex) {}
  asio::any_io_executor executor;
  std::atomic<std::uint64_t> next_id{0};
  std::mutex pending_mutex;  // guards `pending` and `closed`
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending;
  // Changes under the same lock as `pending`, so no request can register after the waiting ones
  // have been swept out.
  bool closed = false;
  Outgoing outgoing;
  std::mutex voice_mutex;
  std::optional<VoiceRoute> voice;
};

// The queue from the reader to the adapter. This is the non-concurrent kind of channel, so it must
// not be used from two threads at the same time.
struct Inbox {
  explicit Inbox(asio::any_io_executor executor) : channel(std::move(executor), kInboxCapacity) {}
  asio::experimental::channel<void(error_code, PeerMessage)> channel;
  // Set once the end has been handed out; later calls to `next` then return none instead of
  // waiting.
  bool closed_taken = false;
};

// The owner of the reader and writer tasks, shared by the handles and the receiver (the tasks
// themselves hold only the state and the inbox). Dropped last, its tracker cancels them.
struct PeerTasks {
  PeerTasks(asio::any_io_executor executor, std::shared_ptr<PeerState> s, std::shared_ptr<Inbox> i)
      : tracker(std::move(executor)), state(std::move(s)), inbox(std::move(i)) {}
  util::TaskTracker tracker;
  std::shared_ptr<PeerState> state;
  std::shared_ptr<Inbox> inbox;
};

// Every JsonRpcPeer copy shares one handle; when the last goes, the writer closes stdin.
struct PeerHandle {
  // `state` has to stay declared before `tasks`: members are initialised in that order, and `t` is
  // read for the first before it is moved into the second.
  explicit PeerHandle(std::shared_ptr<PeerTasks> t) : state(t->state), tasks(std::move(t)) {}
  ~PeerHandle() {
    {
      std::lock_guard lock(state->outgoing.mutex);
      // The flag goes up before the bell rings, so that the woken writer sees it and can end.
      state->outgoing.handles_gone = true;
    }
    state->outgoing.bell.try_send(error_code{});
  }
  std::shared_ptr<PeerState> state;
  std::shared_ptr<PeerTasks> tasks;
};

}  // namespace detail

namespace {

using detail::PeerState;

// Puts `route` in place of the peer's voice route (none: takes it out) and closes the one it
// replaces, outside the lock.
void replace_voice_route(PeerState& state, std::optional<VoiceRoute> route) {
  {
    std::lock_guard lock(state.voice_mutex);
    route.swap(state.voice);
  }
  // `close` is the route's own code. Called under the lock, it would deadlock as soon as it
  // installed or removed a route.
  if (route && route->close) route->close();
}

// Takes the voice route out of the peer and closes it; nothing when none is installed.
void close_voice_route(PeerState& state) {
  replace_voice_route(state, std::nullopt);
}

// Marks the peer closed and ends every call waiting for a reply; the voice side goes with it.
void clear_pending(PeerState& state, const std::optional<Failed>& error) {
  std::map<std::uint64_t, std::shared_ptr<Slot>> taken;
  {
    std::lock_guard lock(state.pending_mutex);
    state.closed = true;
    // Emptying the map under the lock makes this call the sole owner of the slots, so they can be
    // ended without holding it.
    taken.swap(state.pending);
  }
  for (auto& [id, slot] : taken) {
    // With an error, each waiting request receives a copy of it. Without one, closing the channel
    // makes the request's receive fail, and `request` reports that as a peer that is gone.
    if (error) {
      slot->channel.try_send(error_code{}, Reply(*error));
    } else {
      slot->channel.close();
    }
  }
  close_voice_route(state);
}

std::string frame_text(const json::object& frame) {
  return util::json_compact(frame);
}

// Sends queued frames until the last handle is gone and the queue is empty, a write fails, or the
// wait is cancelled. It owns `out`, so the child's stdin closes when the coroutine ends.
asio::awaitable<void> write_loop(std::shared_ptr<PeerState> state,
                                 asio::posix::stream_descriptor out) {
  auto& q = state->outgoing;
  std::string batch;
  while (true) {
    bool done = false;
    batch.clear();
    {
      std::lock_guard lock(q.mutex);
      // Joins the whole queue into one write, each frame ended by a newline. The lock is released
      // before writing, so callers can go on queueing during a slow write.
      while (!q.frames.empty()) {
        batch += q.frames.front();
        batch += '\n';
        q.frames.pop_front();
      }
      done = batch.empty() && q.handles_gone;
    }
    if (done) break;
    if (batch.empty()) {
      // A ring that came between the look at the queue and this wait is stored in the bell, so it
      // is not missed.
      auto [ec] = co_await q.bell.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    auto [ec, n] =
        co_await asio::async_write(out, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      spdlog::debug("jsonrpc: stdin write failed (tolerated): {}", ec.message());
      {
        std::lock_guard lock(q.mutex);
        // Set before the pending requests are failed. A request that queued its frame earlier is
        // already in `pending` and is swept out; one that comes later is refused by `push`.
        // Neither is left waiting.
        q.writer_ended = true;
        q.frames.clear();
      }
      clear_pending(*state, Failed{PeerGone{PeerGone::Reason::StdinClosed, ec}});
      co_return;  // closing `out` closes the child's stdin
    }
  }
  std::lock_guard lock(q.mutex);
  q.writer_ended = true;
}

// Offers a notification to the voice route and returns whether a route is installed. A realtime
// one then counts as taken even if the offer fails, which the `lost` flag records; others set
// `taken` to false and go on to the adapter as well. `try_offer` and `notify` may be empty, but
// `lost` must be set. Both callbacks run under the lock, so they must not install or remove a
// route.
bool deliver_to_voice(PeerState& state, const PeerMessage& message, bool realtime, bool& taken) {
  std::lock_guard lock(state.voice_mutex);
  taken = false;
  if (!state.voice) return false;
  VoiceRoute& route = *state.voice;
  if (realtime) {
    taken = true;
    if (!route.try_offer || !route.try_offer(message)) {
      route.lost->store(true);
      if (route.notify) route.notify();
    }
    return true;
  }
  if (route.notify) route.notify();
  if (!route.try_offer || !route.try_offer(message)) route.lost->store(true);
  return true;
}

// Waits for room in the adapter's queue; false once the adapter dropped its receiver.
asio::awaitable<bool> deliver(detail::Inbox& inbox, PeerMessage message) {
  auto sending = util::send_or_wait(inbox.channel, std::move(message));
  co_return co_await std::move(sending);
}

// Delivers `message`; when the adapter no longer takes messages, it is gone and so is its voice
// side: the voice route is closed and false returned.
asio::awaitable<bool> deliver_or_close_voice(PeerState& state, detail::Inbox& inbox,
                                             PeerMessage message) {
  auto delivering = deliver(inbox, std::move(message));
  if (co_await std::move(delivering)) co_return true;
  close_voice_route(state);
  co_return false;
}

// A cursor over a line that did not parse as JSON, reading only its outline: strings and
// brackets are followed to any depth and nothing is built.
class Outline {
 public:
  explicit Outline(std::string_view text) : text_(text) {}

  bool at_end() {
    skip_blanks();
    return i_ >= text_.size();
  }
  bool take(char c) {
    skip_blanks();
    if (i_ >= text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A string's raw text between its quotes (escapes left as they are).
  std::optional<std::string_view> string() {
    skip_blanks();
    if (i_ >= text_.size() || text_[i_] != '"') return std::nullopt;
    std::size_t start = ++i_;
    while (i_ < text_.size() && text_[i_] != '"') i_ += text_[i_] == '\\' ? 2 : 1;
    if (i_ >= text_.size()) return std::nullopt;
    return text_.substr(start, i_++ - start);
  }
  // The text of one value, skipped; false where the line ends inside it.
  std::optional<std::string_view> value() {
    skip_blanks();
    std::size_t start = i_;
    if (i_ < text_.size() && text_[i_] == '"') {
      if (!string()) return std::nullopt;
      return text_.substr(start, i_ - start);
    }
    // Counts open brackets without checking that the kinds match, which is enough to find where a
    // value ends. In `[1,{"a":2}],` the depth goes 1, 2, 1, 0, and the value stops before the last
    // comma.
    std::size_t depth = 0;
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '"') {
        if (!string()) return std::nullopt;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // A closing bracket at depth 0 belongs to the enclosing object and is left for the caller
        // to take.
        if (depth == 0) break;
        if (--depth == 0) {
          ++i_;
          break;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t')) {
        break;
      }
      ++i_;
    }
    // Either the line ended inside brackets, or no value stood here at all, as in `"id":,`.
    if (depth != 0 || i_ == start) return std::nullopt;
    return text_.substr(start, i_ - start);
  }

 private:
  void skip_blanks() {
    while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t')) ++i_;
  }
  std::string_view text_;
  std::size_t i_ = 0;
};

// The id of a line that did not parse but reads as a reply: a top-level "id", a top-level
// "result" or "error" member (whose value may be broken or cut off) and no "method" member
// where the outline could be followed. Anything else is not taken for a reply.
std::optional<json::value> unreadable_reply_id(std::string_view line) {
  Outline outline(line);
  if (!outline.take('{')) return std::nullopt;
  std::optional<json::value> id;
  bool answer = false;
  while (!outline.at_end() && !outline.take('}')) {
    auto key = outline.string();
    if (!key || !outline.take(':')) break;
    if (*key == "method") return std::nullopt;
    // Noted before the value is read, so a cut-off value still counts. `{"id":7,"result":{"a":`
    // gives id 7, while the same line with `id` after the broken result gives none.
    if (*key == "result" || *key == "error") answer = true;
    auto value = outline.value();
    if (!value) break;
    if (*key == "id") {
      auto parsed = util::json_parse(*value);
      if (parsed) id = std::move(*parsed);
    }
    if (!outline.take(',')) break;
  }
  if (!answer) return std::nullopt;
  return id;
}

// Fails the request waiting under `id` with `failed`; false when none waits.
bool fail_pending(PeerState& state, const json::value& id, Failed failed) {
  auto number = response_id(id);
  if (!number) return false;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(state.pending_mutex);
    auto it = state.pending.find(*number);
    if (it == state.pending.end()) return false;
    // Taking the slot out under the lock keeps a later reply with the same id from ending the
    // request a second time.
    slot = std::move(it->second);
    state.pending.erase(it);
  }
  slot->channel.try_send(error_code{}, Reply(std::move(failed)));
  return true;
}

bool is_voice_method(std::string_view method) {
  return method.starts_with("thread/realtime/") || method == "account/updated";
}

// Tries the special readings of a line first: the sign-in text, which is not JSON, then the picks,
// then a full parse. Lines that fit nothing are skipped and do not end the loop; it runs until
// stdout ends or the adapter's receiver is gone.
asio::awaitable<void> read_loop(std::shared_ptr<PeerState> state,
                                std::shared_ptr<detail::Inbox> inbox, LossyLines lines,
                                std::function<void(std::string)> sign_in_link,
                                std::vector<PeerPick> picks) {
  const PeerPicks picked_reads(picks);
  while (true) {
    auto next = co_await lines.next_line();
    if (!next || !*next) break;
    // A view into `next`, so it is valid only within this turn of the loop.
    std::string_view line = util::trim(**next);
    if (line.size() >= kSignInPrefix.size() && line.starts_with(kSignInPrefix)) {
      if (sign_in_link) sign_in_link(std::string(line.substr(kSignInPrefix.size())));
      continue;
    }
    if (line.empty()) continue;
    if (!picked_reads.empty()) {
      // A matching pick spares the line the full parse. No match drops nothing; the line simply
      // takes the longer way below.
      if (auto picked = picked_reads.read(line)) {
        auto delivering = deliver_or_close_voice(*state, *inbox, std::move(*picked));
        if (!co_await std::move(delivering)) co_return;
        continue;
      }
    }
    auto parsed = util::json_parse(line, kLineReadOptions);
    if (!parsed) {
      // A reply that cannot be read still ends its request, with the reason.
      auto id = unreadable_reply_id(line);
      if (!id || !fail_pending(*state, *id, Failed{std::move(parsed.error())})) {
        spdlog::debug("jsonrpc: non-JSON stdout line (skipped)");
      }
      continue;
    }
    if (!parsed->is_object()) continue;
    json::object& object = parsed->get_object();
    // A missing version is accepted, but any value other than the string `2.0` causes the line to
    // be skipped.
    if (auto* v = object.if_contains("jsonrpc");
        v && !(v->is_string() && v->get_string() == "2.0")) {
      continue;
    }
    const json::value* method = object.if_contains("method");
    const json::value* id = object.if_contains("id");
    if (method && method->is_string()) {
      PeerMessage message;
      message.method = std::string(method->get_string());
      if (auto* params = object.if_contains("params")) message.params = std::move(*params);
      // The mere presence of an id makes it a request, even a null one. The id is kept as it came,
      // because the answer has to repeat it.
      if (id) {
        message.kind = PeerMessage::Kind::Request;
        message.id = *id;
      } else {
        message.kind = PeerMessage::Kind::Notification;
        bool realtime = message.method.starts_with("thread/realtime/");
        if (is_voice_method(message.method)) {
          bool taken = false;
          deliver_to_voice(*state, message, realtime, taken);
          if (taken) continue;
        }
      }
      auto delivering = deliver_or_close_voice(*state, *inbox, std::move(message));
      if (!co_await std::move(delivering)) co_return;
      continue;
    }
    if (!id) continue;
    const json::value* error = object.if_contains("error");
    const json::value* result = object.if_contains("result");
    // A bare `{"jsonrpc":"2.0","id":3}` counts as success with a null result. With some other
    // member beside the id the line is not taken for a reply.
    if (!error && !result) {
      bool only_envelope = true;
      for (const auto& member : object) {
        if (member.key() != "jsonrpc" && member.key() != "id") only_envelope = false;
      }
      if (!only_envelope) continue;
    }
    auto number = response_id(*id);
    if (!number) continue;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(state->pending_mutex);
      auto it = state->pending.find(*number);
      // An unknown id, or a second reply to the same request, ends here because its slot has
      // already been taken out.
      if (it == state->pending.end()) continue;
      slot = std::move(it->second);
      state->pending.erase(it);
    }
    // When both members are present, the error wins.
    Reply reply = error ? Reply(peer_reply(*error)) : Reply(result ? *result : json::value());
    slot->channel.try_send(error_code{}, std::move(reply));
  }
  // Waiting requests are ended before the closing message is delivered, since that delivery may
  // have to wait for room in a full inbox. Being queued last, the message reaches the adapter
  // after those read before it.
  clear_pending(*state, std::nullopt);
  PeerMessage closed;
  co_await deliver(*inbox, std::move(closed));
}

// The request's failure: the peer gone (its process ended, or its input closed, before it
// answered), or a reply that could not be read, with the reader's error.
HarnessError failure(std::string_view method, Failed failed) {
  if (auto* gone = std::get_if<PeerGone>(&failed)) {
    return HarnessError::peer_gone(std::string(method), util::KeptError(*gone));
  }
  return HarnessError::protocol(std::string(method) + ": app-server reply unreadable",
                                std::move(std::get<util::JsonReadError>(failed)));
}

}  // namespace

// The envelope's members come first in each shape: "jsonrpc", "method" (required to be the
// pick's) and "id".
constexpr std::size_t kEnvelope = 3;

// Builds one shape per pick, once, for use on every line. Voice methods are left out, because
// `read` would otherwise send them to the inbox past the voice route.
PeerPicks::PeerPicks(const std::vector<PeerPick>& picks) {
  for (std::size_t i = 0; i < picks.size(); ++i) {
    const PeerPick& pick = picks[i];
    if (is_voice_method(pick.method)) continue;
    std::vector<util::JsonPickPath> paths = {
        {{"jsonrpc"}, std::nullopt}, {{"method"}, pick.method}, {{"id"}, std::nullopt}};
    for (const auto& path : pick.params) {
      // Paths are given relative to the parameters, so `{"a","b"}` is looked up as `params`, `a`,
      // `b`.
      util::JsonPickPath under{{"params"}, path.required};
      under.keys.insert(under.keys.end(), path.keys.begin(), path.keys.end());
      paths.push_back(std::move(under));
    }
    // Stores the place in the caller's list, not in `shapes_`: if pick 0 is a voice method, the
    // first shape still carries index 1.
    shapes_.push_back(Shape{i, pick.method, util::JsonPickShape(paths, kMaxNesting)});
  }
}

std::optional<PeerMessage> PeerPicks::read(std::string_view line) const {
  std::vector<util::JsonPicked> picked;  // one list for every shape tried
  for (const auto& pick : shapes_) {
    // Shapes differ in size, so the shared list is fitted to the one being tried.
    picked.resize(pick.shape.size());
    if (!util::json_pick(line, pick.shape, picked)) continue;
    // A request, or a line of another protocol version, is the whole read's to sort.
    if (picked[2].kind != util::JsonKind::absent) return std::nullopt;
    if (picked[0].kind != util::JsonKind::absent &&
        !(picked[0].kind == util::JsonKind::string && picked[0].text == "2.0")) {
      return std::nullopt;
    }
    PeerMessage message;
    message.kind = PeerMessage::Kind::Notification;
    message.method = pick.method;
    message.pick = pick.index;
    // Drops the envelope's entries so that `picked` lines up with the pick's own parameter paths:
    // with two paths, five entries become two.
    picked.erase(picked.begin(), picked.begin() + kEnvelope);
    message.picked = std::move(picked);
    return message;
  }
  return std::nullopt;
}

detail::PeerState& JsonRpcPeer::state() const {
  return *handle_->state;
}

detail::PeerTasks& JsonRpcPeer::tasks() const {
  return *handle_->tasks;
}

PeerReceiver::PeerReceiver(std::shared_ptr<detail::Inbox> inbox,
                           std::shared_ptr<detail::PeerTasks> tasks)
    : inbox_(std::move(inbox)), tasks_(std::move(tasks)) {}
PeerReceiver::PeerReceiver(PeerReceiver&&) noexcept = default;
PeerReceiver& PeerReceiver::operator=(PeerReceiver&&) noexcept = default;
// Closing the channel tells the reader that no one takes messages any more. A moved-from receiver
// has no inbox and must not touch it.
PeerReceiver::~PeerReceiver() {
  if (inbox_) inbox_->channel.close();
}

// Hands out queued messages first, then waits for the next. The end is reported once as a closed
// message, and after that as none. Must not be called on a moved-from receiver.
asio::awaitable<std::optional<PeerMessage>> PeerReceiver::next() {
  if (inbox_->closed_taken) co_return std::nullopt;
  if (auto queued = util::take_waiting<PeerMessage>(inbox_->channel)) {
    if (queued->kind == PeerMessage::Kind::Closed) inbox_->closed_taken = true;
    co_return std::move(*queued);
  }
  auto [ec, message] = co_await inbox_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Closed by `stop`: the end comes as `Closed` all the same.
    inbox_->closed_taken = true;
    co_return PeerMessage{};
  }
  if (message.kind == PeerMessage::Kind::Closed) inbox_->closed_taken = true;
  co_return std::move(message);
}

std::pair<JsonRpcPeer, PeerReceiver> spawn_peer(asio::any_io_executor executor,
                                                process::UniqueFd child_stdin,
                                                process::UniqueFd child_stdout,
                                                std::function<void(std::string)> sign_in_link,
                                                std::vector<PeerPick> picks) {
  auto state = std::make_shared<PeerState>(executor);
  auto inbox = std::make_shared<detail::Inbox>(executor);
  auto tasks = std::make_shared<detail::PeerTasks>(executor, state, inbox);
  // `release` gives the descriptor up to the stream, so that it has a single owner and is closed
  // once.
  asio::posix::stream_descriptor out(executor, child_stdin.release());
  tasks->tracker.spawn(write_loop(state, std::move(out)), "jsonrpc writer");
  LossyLines lines(executor, child_stdout.release());
  // Handing `tasks` itself to a coroutine would make the tracker's owner depend on a task it
  // tracks, and dropping the last handle and receiver would no longer cancel anything.
  tasks->tracker.spawn(
      read_loop(state, inbox, std::move(lines), std::move(sign_in_link), std::move(picks)),
      "jsonrpc reader");
  return {JsonRpcPeer(std::make_shared<detail::PeerHandle>(tasks)), PeerReceiver(inbox, tasks)};
}

// Ends the peer at once, without sending queued frames. It does not wait for the two coroutines;
// `wait_stopped` does that.
void stop(const JsonRpcPeer& peer) {
  detail::PeerTasks& tasks = peer.tasks();
  tasks.tracker.close();
  tasks.tracker.cancel();
  PeerState& state = *tasks.state;
  {
    std::lock_guard lock(state.outgoing.mutex);
    // Set here as well, since a cancelled writer may not reach its own closing lines. From now on
    // `push` refuses frames.
    state.outgoing.writer_ended = true;
    state.outgoing.frames.clear();
  }
  clear_pending(state, std::nullopt);
  tasks.inbox->channel.close();
}

// Waits for the coroutines up to `limit` but does not tell them to end, so `stop` comes first: the
// copy of `peer` held here keeps the handle alive, and with it the writer.
asio::awaitable<bool> wait_stopped(JsonRpcPeer peer, std::chrono::milliseconds limit) {
  co_return co_await peer.tasks().tracker.wait_for(limit);
}

// Sends one request and waits for its outcome. Taking `peer` by value keeps the handle, and so
// `state`, alive for the whole wait. There is no time limit here.
asio::awaitable<std::expected<json::value, HarnessError>> request(JsonRpcPeer peer,
                                                                  std::string method,
                                                                  json::value params) {
  PeerState& state = peer.state();
  // The atomic step gives concurrent callers different ids. The first is 1, so 0 is never a
  // waiting request.
  std::uint64_t id = state.next_id.fetch_add(1) + 1;
  auto slot = std::make_shared<Slot>(state.executor);
  {
    std::lock_guard lock(state.pending_mutex);
    if (state.closed) co_return std::unexpected(failure(method, {PeerGone{}}));
    // Registered before the frame is queued; a quick reply would otherwise find no slot and be
    // dropped.
    state.pending[id] = slot;
  }
  json::object frame;
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = std::move(params);
  if (!state.outgoing.push(frame_text(frame))) {
    // The frame was not queued, so no reply will come and the entry has to be taken back. If the
    // sweep has already removed it, erasing does nothing.
    std::lock_guard lock(state.pending_mutex);
    state.pending.erase(id);
    co_return std::unexpected(failure(method, {PeerGone{PeerGone::Reason::StdinClosed}}));
  }
  auto [ec, reply] = co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(failure(method, {PeerGone{}}));
  if (auto* failed = std::get_if<Failed>(&reply)) {
    co_return std::unexpected(failure(method, std::move(*failed)));
  }
  if (auto* answer = std::get_if<HarnessError::PeerReply>(&reply)) {
    // The text is put together before `answer` is moved into the error next to it.
    std::string message = method + ": " + answer->text;
    co_return std::unexpected(HarnessError::protocol_reply(std::move(message), std::move(*answer)));
  }
  co_return std::move(std::get<json::value>(reply));
}

// Leaves `params` out entirely when none are given, whereas `request` always sends the member. The
// result of `push` is ignored, so a notification to an ended peer is dropped silently.
void send_notification(const JsonRpcPeer& peer, std::string_view method,
                       std::optional<json::value> params) {
  json::object frame;
  frame["jsonrpc"] = "2.0";
  frame["method"] = method;
  if (params) frame["params"] = std::move(*params);
  peer.state().outgoing.push(frame_text(frame));
}

// Answers a request from the peer with success. `id` has to be the one received in the message, of
// the same type, or the peer cannot match the answer.
void build_response(const JsonRpcPeer& peer, const json::value& id, json::value result) {
  json::object frame;
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["result"] = std::move(result);
  peer.state().outgoing.push(frame_text(frame));
}

// Answers a request from the peer with an error object; otherwise the frame is the same as for a
// result.
void encode_response(const JsonRpcPeer& peer, const json::value& id, std::int64_t code,
                     std::string_view message) {
  json::object error;
  error["code"] = code;
  error["message"] = message;
  json::object frame;
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["error"] = std::move(error);
  peer.state().outgoing.push(frame_text(frame));
}

// A snapshot: false may be outdated as soon as the lock is released, so callers still have to
// handle a failing `request`.
bool is_closed(const JsonRpcPeer& peer) {
  PeerState& state = peer.state();
  std::lock_guard lock(state.pending_mutex);
  return state.closed;
}

bool is_peer_gone(const HarnessError& error) {
  const auto* protocol = error.as<HarnessError::Protocol>();
  return protocol != nullptr && protocol->peer_gone;
}

// Turns an error answer into one line: message `not found`, code -5 and data `retry` give `not
// found (code -5): retry`. Data that is not a string is added as JSON, and an answer without a
// string message is shown as JSON in full.
std::string error_text(const json::value& error) {
  if (error.is_object()) {
    const json::object& o = error.get_object();
    const json::value* message = o.if_contains("message");
    if (message && message->is_string()) {
      std::string text(message->get_string());
      if (const json::value* code = o.if_contains("code"); code && code->is_int64()) {
        text += " (code " + std::to_string(code->get_int64()) + ")";
      }
      if (const json::value* data = o.if_contains("data"); data && !data->is_null()) {
        text += ": ";
        text += data->is_string() ? std::string(data->get_string()) : util::json_compact(*data);
      }
      return text;
    }
  }
  return util::json_compact(error);
}

HarnessError::PeerReply peer_reply(const json::value& error) {
  HarnessError::PeerReply reply;
  if (const auto* o = error.if_object()) {
    const json::value* message = o->if_contains("message");
    const json::value* code = o->if_contains("code");
    // The code is kept only beside a string message; `{"code":-5}` yields text but no code.
    if (message && message->is_string() && code && code->is_int64()) reply.code = code->get_int64();
  }
  reply.text = error_text(error);
  return reply;
}

// Reads an id back as the number `request` sent, allowing for peers that return it in another
// form: 7, `"7"` and 7.0 all give 7. Text must be digits to the end, so an empty string, `"7a"`
// and `"-1"` give none.
std::optional<std::uint64_t> response_id(const json::value& id) {
  if (id.is_string()) {
    std::string_view text = id.get_string();
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return n;
  }
  if (id.is_int64()) return static_cast<std::uint64_t>(id.get_int64());
  // Clamps before the cast, because converting a double outside the signed range is undefined. The
  // comparison then refuses whatever changed on the way: 7.5 becomes 7 and is refused, and so is
  // infinity. Negative whole numbers become 0, an id that is never handed out.
  auto saturate = [](double d) -> std::optional<std::uint64_t> {
    if (std::isnan(d)) return std::nullopt;
    double t = std::trunc(d);
    constexpr double kMax = 9223372036854775807.0;
    std::int64_t as_signed = t >= kMax    ? std::numeric_limits<std::int64_t>::max()
                             : t <= -kMax ? std::numeric_limits<std::int64_t>::min()
                                          : static_cast<std::int64_t>(t);
    if (static_cast<double>(as_signed) != d) return std::nullopt;
    return as_signed < 0 ? 0 : static_cast<std::uint64_t>(as_signed);
  };
  if (id.is_uint64()) {
    std::uint64_t u = id.get_uint64();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;  // not equal to its truncation to a signed 64-bit value
    }
    return u;
  }
  if (id.is_double()) return saturate(id.get_double());
  return std::nullopt;
}

// Takes the guard's own route out without calling its `close`. The `lost` pointer serves as the
// route's identity, so a route installed later by someone else stays; each route therefore needs a
// flag of its own.
VoiceRouteGuard::~VoiceRouteGuard() {
  if (!lost_ || !peer_) return;
  PeerState& state = peer_->state();
  std::lock_guard lock(state.voice_mutex);
  if (state.voice && state.voice->lost == lost_) state.voice.reset();
}

VoiceRouteGuard install_voice_route(const JsonRpcPeer& peer, VoiceRoute route) {
  // Copied before `route` is moved away, since the guard recognises its route by this pointer.
  auto lost = route.lost;
  replace_voice_route(peer.state(), std::move(route));
  return VoiceRouteGuard(peer, std::move(lost));
}

}  // namespace rovedizi::harness::jsonrpc
