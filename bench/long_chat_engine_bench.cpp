// A long chat's turn through the engine process, as a user makes it: a chat on the mock agent
// grown by real turns (QueueMessage, then the turn's end on WatchSessions, one after another),
// so that its run journal and its document grow as turns grow them; then more turns in it,
// alternately with turns in a new chat of the same engine, both watched by a transcript viewer
// as the app watches the chat it shows, then a few with no viewer. Per turn: the engine's CPU
// (every thread, from the process's CPU clock) from QueueMessage until the engine is quiet after
// the turn's end, the wall time until the session row shows the turn ended, and QueueMessage's
// reply; each as a ratio to the new chat's. The engine is the executable of the same build.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_process.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using rovedizi::bench::EngineProcess;
using rovedizi::bench::frame_lines;

// The turns measured in each chat, alternately, after the long chat is built: watched by a
// transcript viewer, then with none.
constexpr int kMeasuredTurns = 8;
constexpr int kUnwatchedTurns = 4;
// The longest one turn may take before the benchmark gives up.
constexpr auto kTurnLimit = std::chrono::seconds(60);
// After a turn's end the engine counts as quiet once it used under this much CPU in one
// `kQuietWindow`.
constexpr double kQuietCpuSeconds = 0.0005;
constexpr auto kQuietWindow = std::chrono::milliseconds(50);

// CPU seconds of every thread of `pid`, from its process CPU clock (nanoseconds, where /proc's
// clock ticks are 10 ms).
double process_cpu(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) throw std::runtime_error("no CPU clock");
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) throw std::runtime_error("the CPU clock failed");
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One blocking WebSocket to the engine; a stream's items are read by the caller.
class Socket {
 public:
  Socket(std::uint16_t port, const std::string& token) : ws_(io_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    // A read that waits a minute for the engine fails instead of hanging the run.
    const timeval limit{60, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
      request.set(boost::beast::http::field::authorization, "bearer " + token);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
    ws_.read_message_max(256 * 1024 * 1024);
  }
  void write(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The next message's lines, each parsed.
  std::vector<json::value> read() {
    buffer_.clear();
    ws_.read(buffer_);
    const std::string_view text(static_cast<const char*>(buffer_.cdata().data()), buffer_.size());
    std::vector<json::value> out;
    for (auto line : frame_lines(text)) out.push_back(json::parse(line));
    return out;
  }
  // Ends the socket under a reader blocked on another thread.
  void shut() {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

std::string frame(std::int64_t id, std::string_view method, const json::object& params) {
  return rovedizi::bench::call_frame(id, method, json::serialize(params));
}

// Calls one at a time on one socket; the reply's "ok" value, or throws on "err".
class Calls {
 public:
  Calls(std::uint16_t port, const std::string& token) : socket_(port, token) {}
  json::value call(std::string_view method, const json::object& params) {
    const std::int64_t id = ++last_id_;
    socket_.write(frame(id, method, params));
    for (;;) {
      for (auto& line : socket_.read()) {
        const auto& object = line.as_object();
        const auto* got = object.if_contains("id");
        if (got == nullptr || !got->is_int64() || got->as_int64() != id) continue;
        if (const auto* err = object.if_contains("err"))
          throw std::runtime_error(std::string(method) + ": " + json::serialize(*err));
        if (const auto* ok = object.if_contains("ok")) return *ok;
      }
    }
  }

 private:
  Socket socket_;
  std::int64_t last_id_ = 0;
};

// A chat's session row as WatchSessions shows it.
struct SessionRow {
  std::string status;
  std::string last_completed;
};

// The row of `chat` in one WatchSessions item (a list of rows, or an object of lists).
std::optional<SessionRow> row_of(const json::value& item, const std::string& chat) {
  auto find = [&](const json::array& rows) -> std::optional<SessionRow> {
    for (const auto& row : rows) {
      const auto* o = row.if_object();
      const auto* id = o ? o->if_contains("chatId") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string() != chat) continue;
      SessionRow out;
      if (const auto* s = o->if_contains("status"); s && s->is_string())
        out.status = s->as_string();
      if (const auto* l = o->if_contains("lastCompletedTurn"); l && l->is_string())
        out.last_completed = l->as_string();
      return out;
    }
    return std::nullopt;
  };
  if (const auto* rows = item.if_array()) return find(*rows);
  if (const auto* object = item.if_object()) {
    for (const auto& [key, value] : *object) {
      if (!value.is_array()) continue;
      if (auto found = find(value.as_array())) return found;
    }
  }
  return std::nullopt;
}

// The WatchSessions stream, read on the benchmark thread between a call and its turn's end;
// the newest row of each chat seen.
class Sessions {
 public:
  Sessions(std::uint16_t port, const std::string& token) : socket_(port, token) {
    socket_.write(frame(1, "WatchSessions", {}));
  }
  // Reads items until `chat`'s row is idle with a completed turn other than `before`; false
  // past `kTurnLimit`, or when the row shows the turn errored.
  bool wait_turn_end(const std::string& chat, const std::string& before) {
    const auto limit = Clock::now() + kTurnLimit;
    while (Clock::now() < limit) {
      for (auto& line : socket_.read()) {
        const auto* object = line.if_object();
        const auto* item = object ? object->if_contains("item") : nullptr;
        if (item == nullptr) continue;
        auto row = row_of(*item, chat);
        if (!row) continue;
        last_[chat] = *row;
        if (row->status == "errored") return false;
        if (row->status == "idle" && row->last_completed != before) return true;
      }
    }
    return false;
  }
  std::string last_completed(const std::string& chat) const {
    auto it = last_.find(chat);
    return it == last_.end() ? std::string() : it->second.last_completed;
  }

 private:
  Socket socket_;
  std::map<std::string, SessionRow> last_;
};

// A transcript viewer of one chat: WatchDocMessages read on a thread of its own until dropped.
// The first item's arrival after opening is `open_ms`.
class Viewer {
 public:
  Viewer(std::uint16_t port, const std::string& token, const std::string& chat)
      : socket_(std::make_unique<Socket>(port, token)) {
    const auto start = Clock::now();
    socket_->write(frame(1, "WatchDocMessages", {{"chatId", chat}}));
    for (bool first = false; !first;) {
      for (auto& line : socket_->read()) {
        const auto* object = line.if_object();
        if (object == nullptr) continue;
        if (object->contains("err")) throw std::runtime_error(json::serialize(line));
        if (const auto* item = object->if_contains("item")) {
          first = true;
          if (const auto* o = item->if_object(); o && o->contains("reset"))
            entries = o->at("reset").is_array() ? o->at("reset").as_array().size() : 0;
        }
      }
    }
    open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    reader_ = std::thread([this] {
      try {
        while (!stopping_) socket_->read();
      } catch (const std::exception&) {
      }
    });
  }
  ~Viewer() {
    stopping_ = true;
    socket_->shut();
    reader_.join();
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  double open_ms = 0;
  std::size_t entries = 0;

 private:
  std::unique_ptr<Socket> socket_;
  std::atomic<bool> stopping_ = false;
  std::thread reader_;
};

struct TurnFigures {
  double cpu = 0;
  double wall = 0;
  double reply = 0;
  double reply_max = 0;
  int turns = 0;
};

// Waits until the engine used under `kQuietCpuSeconds` in one `kQuietWindow`; its CPU clock at
// the start of that window.
double quiet_cpu(pid_t pid) {
  double before = process_cpu(pid);
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < limit) {
    std::this_thread::sleep_for(kQuietWindow);
    const double now = process_cpu(pid);
    if (now - before < kQuietCpuSeconds) return before;
    before = now;
  }
  return before;
}

// The engine and the calls a user's app makes on it.
struct Driver {
  EngineProcess engine;
  std::string token;
  std::unique_ptr<Calls> calls;
  std::unique_ptr<Sessions> sessions;
  int sent = 0;

  Driver() {
    engine.wait_quiet();
    token = engine.token();
    calls = std::make_unique<Calls>(engine.port(), token);
    sessions = std::make_unique<Sessions>(engine.port(), token);
  }

  void create_chat(const std::string& chat) {
    calls->call("Mutate", {{"op", "createChat"},
                           {"chatId", chat},
                           {"deviceId", engine.device_id()},
                           {"config", {{"harness", "mock"}, {"sandbox", "workspace-write"}}}});
  }

  // One turn: QueueMessage, then its end on the session row. Throws when it does not end.
  void turn(const std::string& chat, TurnFigures* figures = nullptr) {
    const std::string before = sessions->last_completed(chat);
    const std::string text = "turn " + std::to_string(++sent) + " of the long chat's road";
    const double cpu_start = process_cpu(engine.pid());
    const auto start = Clock::now();
    calls->call("QueueMessage", {{"chatId", chat}, {"text", text}});
    const auto replied = Clock::now();
    if (!sessions->wait_turn_end(chat, before))
      throw std::runtime_error("the turn in " + chat + " did not end");
    const auto ended = Clock::now();
    if (figures == nullptr) return;
    const double cpu = quiet_cpu(engine.pid()) - cpu_start;
    const double reply = std::chrono::duration<double, std::milli>(replied - start).count();
    figures->cpu += cpu * 1e3;
    figures->wall += std::chrono::duration<double, std::milli>(ended - start).count();
    figures->reply += reply;
    figures->reply_max = std::max(figures->reply_max, reply);
    ++figures->turns;
  }
};

// Arg: the turns that build the long chat (each adds its user entry and the agent's reply).
void LongChatThroughEngine(benchmark::State& state) {
  const int build_turns = static_cast<int>(state.range(0));
  Driver d;
  const std::string long_chat = "long-chat";
  const std::string new_chat = "new-chat";
  const auto build_start = Clock::now();
  d.create_chat(long_chat);
  for (int i = 0; i < build_turns; ++i) d.turn(long_chat);
  const double build_s = std::chrono::duration<double>(Clock::now() - build_start).count();
  d.create_chat(new_chat);
  // The first turn of a chat starts its session; the new chat's is not what is compared.
  d.turn(new_chat);
  TurnFigures in_long, in_new, unwatched_long, unwatched_new;
  std::size_t entries = 0;
  double open_ms = 0;
  for (auto _ : state) {
    {
      Viewer long_viewer(d.engine.port(), d.token, long_chat);
      Viewer new_viewer(d.engine.port(), d.token, new_chat);
      entries = long_viewer.entries;
      open_ms = long_viewer.open_ms;
      quiet_cpu(d.engine.pid());
      for (int i = 0; i < kMeasuredTurns; ++i) {
        d.turn(new_chat, &in_new);
        d.turn(long_chat, &in_long);
      }
    }
    // The app shows neither chat now.
    quiet_cpu(d.engine.pid());
    for (int i = 0; i < kUnwatchedTurns; ++i) {
      d.turn(new_chat, &unwatched_new);
      d.turn(long_chat, &unwatched_long);
    }
  }
  auto per = [](double total, int turns) { return turns > 0 ? total / turns : 0.0; };
  const double cpu = per(in_long.cpu, in_long.turns), new_cpu = per(in_new.cpu, in_new.turns);
  const double wall = per(in_long.wall, in_long.turns), new_wall = per(in_new.wall, in_new.turns);
  const double reply = per(in_long.reply, in_long.turns);
  const double new_reply = per(in_new.reply, in_new.turns);
  state.counters["build_s"] = build_s;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["open_ms"] = open_ms;
  state.counters["cpu_ms_per_turn"] = cpu;
  state.counters["wall_ms_per_turn"] = wall;
  state.counters["reply_ms"] = reply;
  state.counters["reply_max_ms"] = in_long.reply_max;
  state.counters["new_cpu_ms_per_turn"] = new_cpu;
  state.counters["new_wall_ms_per_turn"] = new_wall;
  state.counters["new_reply_ms"] = new_reply;
  state.counters["cpu_vs_new"] = new_cpu > 0 ? cpu / new_cpu : 0;
  state.counters["wall_vs_new"] = new_wall > 0 ? wall / new_wall : 0;
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  state.counters["unwatched_cpu_vs_new"] = ratio(unwatched_long.cpu, unwatched_new.cpu);
  state.counters["unwatched_wall_vs_new"] = ratio(unwatched_long.wall, unwatched_new.wall);
}
BENCHMARK(LongChatThroughEngine)
    ->Arg(100)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
