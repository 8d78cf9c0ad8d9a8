#include "rpc/server.h"

#include <spdlog/spdlog.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "rpc/caller_warnings.h"
#include "rpc/counted_storage.h"
#include "util/blocking.h"
#include "util/json_write.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc::server {
namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view kAnnouncedStreamMethod = "WatchCheckoutChangeRequest";

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

// Set once every copy of an item's frame is gone: the socket writer is done with it.
struct Released {
  explicit Released(asio::any_io_executor executor) : bell(std::move(executor)) {}
  bool done = false;
  util::Notifier bell;
};

// The token a frame keeps: its end marks `released`, on the stream's executor (the writer may
// drop its text on another thread).
std::shared_ptr<const void> release_token(const std::shared_ptr<Released>& released,
                                          const asio::any_io_executor& executor) {
  return std::shared_ptr<const void>(nullptr, [released, executor](const void*) {
    asio::post(executor, [released] {
      released->done = true;
      released->bell.notify_all();
    });
  });
}

// Calls the service and writes everything the call answers; `replied` runs once the handler
// has given its reply.
asio::awaitable<void> answer_call(std::uint64_t id, const std::string& method, json::value params,
                                  const RpcServicePtr& service, WireSender& outgoing,
                                  const std::function<void()>& replied) {
  RpcReply reply = co_await service->call(method, std::move(params));
  if (replied) replied();
  if (auto* value = std::get_if<json::value>(&reply.outcome)) {
    // Frames are built before each co_await: g++ 12 may destroy temporaries made inside a
    // co_await expression twice.
    ServerFrame frame = ServerFrame::ok(id, std::move(*value));
    co_await write_server_frame(frame, outgoing);
    co_return;
  }
  if (auto* error = std::get_if<RpcClientError>(&reply.outcome)) {
    ServerFrame frame = ServerFrame::err(id, error->display());
    co_await write_server_frame(frame, outgoing);
    co_return;
  }
  RpcStreamPtr stream = std::move(std::get<RpcStreamPtr>(reply.outcome));
  if (method == kAnnouncedStreamMethod) {
    json::object announce;
    announce["stream"] = true;
    ServerFrame frame = ServerFrame::ok(id, std::move(announce));
    if (!co_await write_server_frame(frame, outgoing)) co_return;
  }
  if (stream->latest_state()) {
    // One item on its way at a time: the stream reads its state only once the socket writer
    // is done with the last item, so the changes meanwhile coalesce into the newest state.
    auto executor = co_await asio::this_coro::executor;
    while (auto text = co_await stream->next_text()) {
      WireText frame = item_frame(id, std::move(*text));
      auto released = std::make_shared<Released>(executor);
      frame.keep_until_released(release_token(released, executor));
      if (!co_await outgoing.send_and_wait_taken(std::move(frame))) co_return;
      while (!released->done) co_await released->bell.wait();
    }
  } else if (stream->writes_text()) {
    while (auto text = co_await stream->next_text()) {
      WireText frame = item_frame(id, std::move(*text));
      if (!co_await outgoing.send(std::move(frame))) co_return;
    }
  } else {
    while (auto item = co_await stream->next()) {
      ServerFrame frame = ServerFrame::item(id, std::move(*item));
      if (!co_await write_server_frame(frame, outgoing)) co_return;
    }
  }
  stream.reset();
  ServerFrame done = ServerFrame::done(id);
  co_await write_server_frame(done, outgoing);
}

// The latest call under each id, so that a cancel frame reaches it. A displaced call (a
// second call with the same id) runs on to its end but no cancel reaches it. Also counts the
// calls whose handler has not replied yet.
struct LatestCalls {
  explicit LatestCalls(asio::any_io_executor executor) : replied(std::move(executor)) {}
  struct Entry {
    std::uint64_t serial;
    util::TaskTracker::TaskId task;
    std::string method;
  };
  std::map<std::uint64_t, Entry> by_id;
  std::uint64_t next_serial = 1;
  std::size_t unanswered = 0;
  util::Notifier replied;  // a handler replied, or its call ended without a reply
};

// One call task: the call, and its entry in `latest` taken out however the task ends. The
// charge of its params is released once the handler has replied (they are used up).
asio::awaitable<void> tracked_call(std::shared_ptr<LatestCalls> latest, std::uint64_t serial,
                                   std::uint64_t id, std::string method, json::value params,
                                   RpcServicePtr service, WireSender outgoing,
                                   MemoryCharge frame_charge) {
  struct Leave {
    std::shared_ptr<LatestCalls> latest;
    std::uint64_t id;
    std::uint64_t serial;
    MemoryCharge charge;
    bool answered = false;
    void reply() {
      if (answered) return;
      answered = true;
      charge.reset();
      --latest->unanswered;
      latest->replied.notify_all();
    }
    ~Leave() {
      reply();
      auto it = latest->by_id.find(id);
      if (it != latest->by_id.end() && it->second.serial == serial) latest->by_id.erase(it);
    }
  };
  Leave leave{latest, id, serial, std::move(frame_charge)};
  ++latest->unanswered;
  const std::function<void()> replied = [&leave] { leave.reply(); };
  co_await run_call(id, std::move(method), std::move(params), std::move(service),
                    std::move(outgoing), replied);
}

// Waits until the engine's budget lets the connection take another call in (memory_budget.h);
// false when its transport ended first: a connection held back must still end with its socket.
asio::awaitable<bool> budget_room(const std::shared_ptr<MemoryAccount>& account,
                                  TextReceiver& incoming) {
  // Most calls find room: racing the transport's end would cancel that wait, and a cancelled
  // wait unwinds an exception, for every call.
  if (!account || account->may_take_call()) co_return true;
  auto taking = account->wait_to_take_call();
  auto ending = incoming.wait_senders_gone();
  auto either = std::move(taking) || std::move(ending);
  const auto first = co_await std::move(either);
  co_return first.index() == 0;
}

// Waits until the connection may take another call: its handlers and its unsent answers under
// their bounds, and the budget letting it; false when the transport ended meanwhile. Only the
// reader adds calls; answers of running calls that come in while the budget is asked are seen
// by the next call's wait.
asio::awaitable<bool> wait_for_room(LatestCalls& latest, WireSender& outgoing,
                                    const std::shared_ptr<MemoryAccount>& account,
                                    TextReceiver& incoming) {
  while (latest.unanswered >= kMaxUnansweredCalls) co_await latest.replied.wait();
  co_await outgoing.wait_backlog_below(kMaxUnsentFrames, kMaxUnsentBytes);
  co_return co_await budget_room(account, incoming);
}

// Whether wait_for_room would return true at once: most calls find room, and go on without a
// wait of their own.
bool has_room(const LatestCalls& latest, const WireSender& outgoing,
              const std::shared_ptr<MemoryAccount>& account) {
  return latest.unanswered < kMaxUnansweredCalls &&
         outgoing.backlog_below(kMaxUnsentFrames, kMaxUnsentBytes) &&
         (!account || account->may_take_call());
}

// One frame of a text, and the bytes its parsed params hold.
struct TextFrame {
  std::expected<ClientFrame, FrameError> frame;
  std::size_t held;
  std::optional<std::uint64_t> refused_id;  // a refused frame's id, when it can be read
};

// The frames of one text, each call's params in storage of their own that counts what they
// hold.
std::vector<TextFrame> parse_frames(const std::string& text) {
  std::vector<TextFrame> frames;
  for (std::string_view line : frame_lines(text)) {
    auto held = std::make_shared<HeldBytes>(0);
    TextFrame read{read_client_frame(line, CountedStorage::make(held)), 0, std::nullopt};
    // The frame's object is gone: what is left is its params.
    read.held = held->load(std::memory_order_relaxed);
    if (!read.frame) read.refused_id = refused_frame_id(line);
    frames.push_back(std::move(read));
  }
  return frames;
}

// parse_frames on the blocking pool, for a large text.
asio::awaitable<std::vector<TextFrame>> parse_frames_on_pool(std::string text) {
  auto job = [&text] { return parse_frames(text); };
  co_return co_await util::run_blocking(job);
}

}  // namespace

}  // namespace rovedizi::rpc::server

namespace rovedizi::rpc {

boost::asio::awaitable<std::optional<SharedText>> RpcStream::next_text() {
  auto item = co_await next();
  if (!item) co_return std::nullopt;
  std::string text;
  util::json_append(text, *item);
  co_return std::make_shared<const std::string>(std::move(text));
}

}  // namespace rovedizi::rpc

namespace rovedizi::rpc::server {

asio::awaitable<bool> write_server_frame(const ServerFrame& frame, WireSender& outgoing) {
  std::string text;
  try {
    text = write_server_frame(frame);
  } catch (const std::exception& e) {
    spdlog::error("rpc: failed to serialize server frame error={}", e.what());
    co_return false;
  }
  if (outgoing.try_send(text)) co_return true;
  co_return co_await outgoing.send(std::move(text));
}

asio::awaitable<void> run_call(std::uint64_t id, std::string method, json::value params,
                               RpcServicePtr service, WireSender outgoing,
                               std::function<void()> replied) {
  std::exception_ptr failure;
  try {
    co_await answer_call(id, method, std::move(params), service, outgoing, replied);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The task's own cancellation goes on to its tracker; anything else is the handler's fault.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  spdlog::error("rpc: a call's handler failed method={} id={} error={}", method, id,
                describe(failure));
  ServerFrame frame = ServerFrame::err(id, std::string(kHandlerFailedText));
  co_await write_server_frame(frame, outgoing);
}

namespace {

// One connection's reader: the calls it started, the latest under each id, and the warnings
// about the frames it could not take.
class ConnectionReader {
 public:
  ConnectionReader(asio::any_io_executor executor, RpcServicePtr service, WireSender& outgoing,
                   TextReceiver& incoming, std::shared_ptr<MemoryAccount> account)
      : service_(std::move(service)),
        outgoing_(outgoing),
        incoming_(incoming),
        account_(std::move(account)),
        calls_(executor),
        latest_(std::make_shared<LatestCalls>(executor)) {}

  util::TaskTracker& calls() { return calls_; }

  void flush_warnings() {
    malformed_.flush();
    neither_.flush();
  }

  // Reads texts and takes their frames in until the transport ends, or ends while the
  // connection waits for room.
  asio::awaitable<void> read_all() {
    for (;;) {
      auto text = incoming_.try_receive();
      if (!text) text = co_await incoming_.receive();
      if (!text) co_return;
      auto frames = co_await parse_text(*text);
      if (!frames) co_return;
      const bool open = co_await take_frames(*frames);
      if (!open) co_return;
    }
  }

 private:
  // The frames of a text, parsed once the budget lets the connection; nothing when the
  // transport ended first. Taken out of the queue, the text is charged here until it is parsed:
  // its charge goes before what the frames hold is charged, so the bytes are never counted
  // twice. A connection the budget holds back parses nothing more.
  asio::awaitable<std::optional<std::vector<TextFrame>>> parse_text(std::string& text) {
    MemoryCharge text_charge(account_, text.size());
    bool may_parse = !account_ || account_->may_take_call();
    if (!may_parse) may_parse = co_await budget_room(account_, incoming_);
    if (!may_parse) co_return std::nullopt;
    std::vector<TextFrame> frames;
    if (text.size() < kParseOnPoolFrom) {
      frames = parse_frames(text);
      text.clear();
      text.shrink_to_fit();
    } else {
      frames = co_await parse_frames_on_pool(std::move(text));
    }
    co_return std::move(frames);
  }

  // Takes each frame of a text in; false when the transport ended meanwhile. What the frames
  // hold is charged until they are dispatched, each call's params until its handler replies.
  asio::awaitable<bool> take_frames(std::vector<TextFrame>& frames) {
    std::size_t parsed = 0;
    for (const TextFrame& read : frames) parsed += read.held;
    MemoryCharge frames_charge(account_, parsed);
    for (TextFrame& read : frames) {
      if (!read.frame) {
        const bool answered = co_await answer_refused(read);
        if (!answered) co_return false;
      } else if (read.frame->cancel) {
        cancel_call(read.frame->id);
      } else if (read.frame->method) {
        const bool started = co_await start_call(read, frames_charge);
        if (!started) co_return false;
      } else {
        neither_.warn("rpc: frame has neither method nor cancel id=" +
                      std::to_string(read.frame->id));
      }
    }
    co_return true;
  }

  // A frame that does not read: dropped, or answered with an err frame when its id reads;
  // false when the transport ended while the answer waited for room.
  asio::awaitable<bool> answer_refused(const TextFrame& read) {
    const auto now = CallerWarnings::Clock::now();
    const std::string why = to_string(read.frame.error());
    if (!read.refused_id) {
      malformed_.warn("rpc: dropping malformed client frame error=" + why, now);
      co_return true;
    }
    malformed_.warn("rpc: answering malformed client frame id=" + std::to_string(*read.refused_id) +
                        " error=" + why,
                    now);
    // Answers wait for room as calls do, so a flood of bad frames is read no faster than its
    // answers leave.
    co_await outgoing_.wait_backlog_below(kMaxUnsentFrames, kMaxUnsentBytes);
    const bool may_answer = co_await budget_room(account_, incoming_);
    if (!may_answer) co_return false;
    const ServerFrame answer = ServerFrame::err(*read.refused_id, refused_frame_text(why));
    co_await write_server_frame(answer, outgoing_);
    co_return true;
  }

  // A cancel frame: aborts the latest call under its id, if it still runs.
  void cancel_call(std::uint64_t id) {
    auto it = latest_->by_id.find(id);
    if (it == latest_->by_id.end()) return;
    spdlog::debug("rpc: call cancelled by the client id={} method={}", id, it->second.method);
    calls_.cancel_task(it->second.task);
    latest_->by_id.erase(it);
  }

  // A call frame: started as a task of its own once the connection has room; false when the
  // transport ended while it waited.
  asio::awaitable<bool> start_call(TextFrame& read, MemoryCharge& frames_charge) {
    ClientFrame& frame = *read.frame;
    bool may_call = has_room(*latest_, outgoing_, account_);
    if (!may_call) may_call = co_await wait_for_room(*latest_, outgoing_, account_, incoming_);
    if (!may_call) co_return false;
    const std::uint64_t serial = latest_->next_serial++;
    std::string method = *frame.method;
    std::string name = "rpc call " + method;
    // The call's params and its own state are charged as work under way from here.
    frames_charge.split(read.held).reset();
    MemoryCharge call_charge(account_, read.held + kCallBytes, Flow::Out);
    auto task = tracked_call(latest_, serial, frame.id, std::move(*frame.method),
                             std::move(frame.params), service_, outgoing_, std::move(call_charge));
    // The entry goes in first: the task starts within the spawn, and one that ends there
    // without waiting takes its entry out as it ends.
    latest_->by_id.insert_or_assign(
        frame.id, LatestCalls::Entry{serial, calls_.next_id(), std::move(method)});
    calls_.spawn(std::move(task), std::move(name));
    co_return true;
  }

  RpcServicePtr service_;
  WireSender& outgoing_;
  TextReceiver& incoming_;
  std::shared_ptr<MemoryAccount> account_;
  util::TaskTracker calls_;
  std::shared_ptr<LatestCalls> latest_;
  CallerWarnings malformed_{"rpc", "malformed client frames"};
  CallerWarnings neither_{"rpc", "frames with neither method nor cancel"};
};

}  // namespace

asio::awaitable<void> serve_connection(RpcServicePtr service, WireSender outgoing,
                                       TextReceiver incoming,
                                       std::shared_ptr<MemoryAccount> account) {
  auto executor = co_await asio::this_coro::executor;
  ConnectionReader reader(executor, std::move(service), outgoing, incoming, std::move(account));
  std::exception_ptr failure;
  try {
    co_await reader.read_all();
  } catch (...) {
    // The connection task itself was cancelled: abort the calls below, then end.
    failure = std::current_exception();
  }
  reader.flush_warnings();
  util::TaskTracker& calls = reader.calls();
  calls.close();
  calls.cancel();
  if (failure) std::rethrow_exception(failure);
  if (!co_await calls.wait_for(kCallsStopWindow)) {
    spdlog::warn("rpc: calls still running after the connection ended count={}", calls.size());
  }
}

}  // namespace rovedizi::rpc::server
