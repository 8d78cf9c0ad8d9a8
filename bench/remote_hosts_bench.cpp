// Calls routed to a paired computer over the Direct Link, beside the same calls sent to that
// computer directly, one client driving both in one run. Two real engine processes on
// 127.0.0.1: A hosts (remote access on), B pairs with it over RPC (AddRemoteHost, approved on
// A with every suggested scope) and keeps its link up.
//
// - ListRepos (one repository on A): sent to B with targetDeviceId A (forwarded) and to A
//   itself (direct), with 1 and 16 calls in flight on one WebSocket each: p50 and p99 of one
//   call and calls per second. Goals: forwarded p50 within 3 x direct; with 16 in flight at
//   least half the direct rate.
// - ReadWorkspaceFile of a 4 MiB text file in a chat folder on A, forwarded beside direct, one
//   at a time: bytes per second. Goal: at least half the direct rate.
//
// Each iteration measures direct and then forwarded, so the shared machine's load reaches both.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/engine_process.h"
#include "process/blocking_child.h"
#include "util/notifier.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace process = rovedizi::process;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;

// The same id goes into createChat and into read_file_params, so the reads find the chat made in
// Pair's set-up.
constexpr std::string_view kChat = "bench-files";
constexpr std::size_t kFileBytes = 4u * 1024 * 1024;

bench::EnvChanges env(const std::string& name) {
  return {{"ROVEDIZI_DEVICE_NAME", name}, {"ROVEDIZI_DEVICE_PLATFORM", "linux"}};
}

// Runs a program to its end with its output discarded. argv must hold at least the program path,
// since front() is read unchecked. A failed start, a death by signal and a nonzero exit all throw,
// which stops the set-up there.
void run(std::vector<std::string> argv) {
  process::ChildCommand command(argv.front());
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) throw std::runtime_error("could not start " + argv.front());
  const int status = child->reap();
  // WIFEXITED comes first because WEXITSTATUS means something only after a normal exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv.front() + " failed");
}

// The result carries its own quotes and escapes, so callers splice it into a JSON literal without
// adding quotes: a"b becomes "a\"b".
std::string json_string(std::string_view text) {
  return json::serialize(json::value(text));
}

// B's AddRemoteHost stream to its end: "paired", or what ended it otherwise.
asio::awaitable<std::string> add_remote_host(std::uint16_t port, std::string token,
                                             std::string link) {
  auto client = co_await bench::RawClient::connect(port, token, std::nullopt);
  const std::string frame =
      bench::call_frame(1, "AddRemoteHost", R"({"link":)" + json_string(link) + "}");
  co_await client->write(frame);
  std::string outcome = "ended without pairing";
  // A "paired" or "failed" event only records the outcome; the stream is read on until "done", so
  // the last such event decides. An "err" ends it at once, and other events change nothing.
  for (;;) {
    auto message = co_await client->read();
    for (auto line : bench::frame_lines(message)) {
      auto value = json::parse(line);
      const auto& object = value.as_object();
      if (const auto* err = object.if_contains("err")) co_return std::string(err->as_string());
      if (const auto* item = object.if_contains("item")) {
        const auto* event = item->as_object().if_contains("event");
        if (event && *event == "paired") outcome = "paired";
        if (event && *event == "failed") outcome = json::serialize(*item);
      }
      if (object.contains("done")) co_return outcome;
    }
  }
}

// Both engines and the port are set up by the member initializers, in declaration order, before
// the constructor body pairs them. a_id is filled in the body and is needed by every forwarded
// call's parameters.
struct Pair {
  bench::EngineProcess a{env("Alpha Host")};
  bench::EngineProcess b{env("Beta Box")};
  std::uint16_t link_port = bench::free_port();
  std::string a_id;

  Pair() {
    a_id = a.device_id();
    bench::call(a, "SetRemoteAccess",
                R"({"enabled":true,"bind":"127.0.0.1","port":)" + std::to_string(link_port) + "}");
    auto offer = bench::call(a, "BeginPairing", "null");
    const std::string link(offer.at("uri").as_string());
    // The stream ends only after A has answered, and that answer is given below on this thread, so
    // the stream runs on a thread and io_context of its own. The lambda holds copies and touches
    // nothing of Pair. If the constructor throws meanwhile, the future's destructor still waits
    // for that thread, as futures from std::async do.
    auto adding = std::async(std::launch::async, [port = b.port(), token = b.token(), link] {
      asio::io_context io;
      auto future = asio::co_spawn(io, add_remote_host(port, token, link), asio::use_future);
      io.run();
      return future.get();
    });
    json::value pending;
    const bool asked = app::testing::eventually(
        [&] {
          // An item without a request has a null "pending" and means poll again. The request is
          // copied out to the outer variable because item ends with each poll.
          auto item = bench::first_item(a, "WatchPairingRequests", "null");
          if (!item.is_object() || item.at("pending").is_null()) return false;
          pending = item.at("pending");
          return true;
        },
        std::chrono::seconds(60));
    if (!asked) throw std::runtime_error("A never saw B's pairing request");
    bench::call(a, "ApprovePairing",
                R"({"requestId":)" + json::serialize(pending.at("requestId")) +
                    R"(,"scopes":["observe","drive","review","workspace"]})");
    // Blocks until the stream has ended, and rethrows whatever was thrown on its thread.
    const std::string outcome = adding.get();
    if (outcome != "paired") throw std::runtime_error("pairing failed: " + outcome);
    // A finished pairing does not yet mean a usable link, so B's list is polled until the entry
    // with A's id reports "connected". The forwarded calls below depend on it.
    const bool connected = app::testing::eventually(
        [&] {
          auto list = bench::call(b, "ListRemoteHosts", "null");
          for (const auto& host : list.at("hosts").as_array())
            if (host.at("id") == json::value(a_id) && host.at("state") == "connected") return true;
          return false;
        },
        std::chrono::seconds(60));
    if (!connected) throw std::runtime_error("B's link to A never came up");

    // A repository for ListRepos, and a chat folder with the 4 MiB file.
    const fs::path repo = fs::canonical(a.dir()) / "repo";
    run({"/usr/bin/git", "init", "-q", repo.string()});
    // The identity is passed with -c so the commit does not depend on the machine's git
    // configuration; --allow-empty permits a commit with no files.
    run({"/usr/bin/git", "-C", repo.string(), "-c", "user.name=Bench", "-c",
         "user.email=bench@example.com", "commit", "-q", "--allow-empty", "-m", "first"});
    bench::call(a, "AddRepo", R"({"path":)" + json_string(repo.string()) + "}");
    const fs::path files = fs::canonical(a.dir()) / "files";
    fs::create_directories(files);
    {
      // The enclosing braces close the stream, and so flush it, before the chat is created and the
      // file can be read.
      std::ofstream out(files / "big.txt", std::ios::binary);
      // Each line is 64 bytes with its newline, which divides 4194304 evenly, so the loop writes
      // 65536 lines and the file is exactly kFileBytes long.
      const std::string line = std::string(63, 'x') + "\n";
      for (std::size_t written = 0; written < kFileBytes; written += line.size()) out << line;
    }
    bench::call(a, "Mutate",
                R"({"op":"createChat","chatId":")" + std::string(kChat) + R"(","deviceId":")" +
                    a_id + R"(","cwd":)" + json_string(files.string()) +
                    R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})");
    // The forwarded answer must be A's own.
    const auto direct = bench::call(a, "ListRepos", "{}");
    const auto forwarded = bench::call(b, "ListRepos", R"({"targetDeviceId":")" + a_id + R"("})");
    if (json::serialize(direct) != json::serialize(forwarded) ||
        json::serialize(direct).find("repo") == std::string::npos)
      throw std::runtime_error("forwarded ListRepos differs from A's own answer");
  }

  std::string list_repos_params(bool forwarded) const {
    return forwarded ? R"({"targetDeviceId":")" + a_id + R"("})" : std::string("{}");
  }
  // Both forms differ only in targetDeviceId, added before the closing brace. kChat and a_id are
  // spliced in without escaping, so they must contain no quotes or backslashes.
  std::string read_file_params(bool forwarded) const {
    std::string params = R"({"chatId":")" + std::string(kChat) + R"(","path":"big.txt")";
    if (forwarded) params += R"(,"targetDeviceId":")" + a_id + R"(")";
    return params + "}";
  }
};

// The first benchmark to call this pays for the whole set-up, outside its timed loop; later ones
// share the same engines. If the constructor throws, the static stays uninitialized and the next
// call tries again.
Pair& pair() {
  static Pair instance;
  return instance;
}

// Totals that drive adds to and never resets, so one Run can span several iterations. micros gets
// one entry per reply, error replies included.
struct Run {
  std::vector<double> micros;
  double seconds = 0;
  // Length of whole reply lines, JSON around the payload included.
  std::size_t reply_bytes = 0;
  int failures = 0;
};

// Reads the id without parsing the JSON, which keeps the client's own cost low for 4 MiB replies.
// The line must begin exactly with the prefix: {"id":1003,... gives 1003, as from_chars stops at
// the comma. Anything else gives 0, which lies below every id that drive uses and is therefore
// skipped.
std::int64_t id_of(std::string_view line) {
  std::int64_t id = 0;
  constexpr std::string_view prefix = R"({"id":)";
  if (line.starts_with(prefix))
    std::from_chars(line.data() + prefix.size(), line.data() + line.size(), id);
  return id;
}

// `calls` calls of `method` with `in_flight` of them outstanding at a time on one connection;
// the time of each from its write to its reply.
asio::awaitable<void> drive(bench::RawClient* client, std::string method, std::string params,
                            int calls, int in_flight, Run* out) {
  using asio::experimental::awaitable_operators::operator&&;
  util::Notifier window(co_await asio::this_coro::executor);
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(calls) + 1);
  // writer and reader share these counters, sent and out without a lock. That holds because one
  // thread runs the io_context, so the two switch only at a co_await.
  int written = 0;
  int received = 0;
  // Ids above any the set-up used on this connection.
  static std::int64_t base = 1000;
  // Each run reserves calls + 1 ids from a counter shared by all connections, so ranges never
  // overlap. With 50 calls the first run uses 1000 to 1049 and the next starts at 1051.
  const std::int64_t first = base;
  base += calls + 1;
  // Sends until in_flight calls are unanswered, then sleeps until the reader notifies. With 16 in
  // flight the 17th call waits for a first reply; with 1, each call waits for the one before. The
  // condition is tested again after every wake-up, since a message may have carried no reply of
  // this run.
  auto writer = [&]() -> asio::awaitable<void> {
    while (written < calls) {
      while (written - received >= in_flight) co_await window.wait();
      const std::string frame = bench::call_frame(first + written, method, params);
      // The time and the count are set before the write, because the reply can be read while the
      // write is still suspended. The reader would otherwise subtract an unset time.
      sent[static_cast<std::size_t>(written)] = Clock::now();
      ++written;
      co_await client->write(frame);
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    while (received < calls) {
      auto message = co_await client->read();
      // Taken once, before the lines are scanned, so replies sharing one message get the same
      // arrival time and scanning adds nothing to it.
      const auto now = Clock::now();
      for (auto line : bench::frame_lines(message)) {
        // Position of the call in sent: with first at 1051, id 1053 gives 2. Lines outside this
        // run's range are dropped without counting as received.
        const std::int64_t index = id_of(line) - first;
        if (index < 0 || index >= calls) continue;
        // An error reply still counts as received below, or the loop would never reach calls. Only
        // the first failure of a Run is printed, cut to 300 characters.
        if (line.find(R"("err":)") != std::string_view::npos && ++out->failures == 1)
          std::fprintf(stderr, "%s failed: %s\n", method.c_str(),
                       std::string(line.substr(0, 300)).c_str());
        out->reply_bytes += line.size();
        out->micros.push_back(
            std::chrono::duration<double, std::micro>(now - sent[static_cast<std::size_t>(index)])
                .count());
        ++received;
      }
      window.notify_all();
    }
  };
  const auto start = Clock::now();
  // Waits for both loops; if one throws, the other is cancelled. The lambdas are named locals
  // because their coroutines use the captures through the closure objects, which must outlive this
  // wait.
  co_await (writer() && reader());
  out->seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

struct Clients {
  std::unique_ptr<bench::RawClient> direct;
  std::unique_ptr<bench::RawClient> forwarded;
};

asio::awaitable<Clients> connect_both(std::uint16_t a_port, std::string a_token,
                                      std::uint16_t b_port, std::string b_token) {
  Clients clients;
  clients.direct = co_await bench::RawClient::connect(a_port, a_token, 8 * 1024 * 1024);
  clients.forwarded = co_await bench::RawClient::connect(b_port, b_token, 8 * 1024 * 1024);
  co_return clients;
}

// Runs one task to completion on the calling thread and returns its result or rethrows its
// exception. The restart matters from the second call on: a context that ran out of work is
// stopped, and run would return at once with the task unfinished.
template <class T>
T run_here(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Takes a copy, so sorting leaves the caller's order alone. p lies in 0 to 1 and the index is
// rounded down: for 6000 values, 0.99 x 5999 = 5939.01 picks index 5939. No values gives -1.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_ListReposBesideDirect(benchmark::State& state) {
  auto& p = pair();
  const int in_flight = static_cast<int>(state.range(0));
  const int calls = in_flight == 1 ? 2000 : 8000;
  asio::io_context io(1);
  // Declared after io, so the clients are destroyed before the context.
  auto clients = run_here(io, connect_both(p.a.port(), p.a.token(), p.b.port(), p.b.token()));
  // Warm both paths (the forwarded one's connection to A is made on first use).
  Run warm;
  run_here(io, drive(clients.direct.get(), "ListRepos", p.list_repos_params(false), 50, 1, &warm));
  run_here(io,
           drive(clients.forwarded.get(), "ListRepos", p.list_repos_params(true), 50, 1, &warm));
  Run direct, forwarded;
  // The time the library reports for an iteration covers both paths together; the comparison is in
  // the counters, built from each Run's own seconds.
  for (auto _ : state) {
    run_here(io, drive(clients.direct.get(), "ListRepos", p.list_repos_params(false), calls,
                       in_flight, &direct));
    run_here(io, drive(clients.forwarded.get(), "ListRepos", p.list_repos_params(true), calls,
                       in_flight, &forwarded));
  }
  // Warm-up failures count too. Returning here keeps rates built on error replies out of the
  // report.
  if (direct.failures + forwarded.failures + warm.failures != 0) {
    state.SkipWithError("calls failed");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  // Calls over all iterations by the summed wall time: 3 iterations of 2000 calls are 6000 calls.
  const double direct_rate = calls * n / direct.seconds;
  const double forwarded_rate = calls * n / forwarded.seconds;
  state.counters["direct_p50_us"] = percentile(direct.micros, 0.50);
  state.counters["direct_p99_us"] = percentile(direct.micros, 0.99);
  state.counters["direct_calls_per_s"] = direct_rate;
  state.counters["forwarded_p50_us"] = percentile(forwarded.micros, 0.50);
  state.counters["forwarded_p99_us"] = percentile(forwarded.micros, 0.99);
  state.counters["forwarded_calls_per_s"] = forwarded_rate;
  // The two ratios point opposite ways: a slower forwarded path raises this one and lowers
  // rate_ratio.
  state.counters["p50_ratio"] =
      percentile(forwarded.micros, 0.50) / percentile(direct.micros, 0.50);
  state.counters["rate_ratio"] = forwarded_rate / direct_rate;
}
// The argument is the number of calls in flight. Real time is used because the work is done in the
// engine processes, which this process's CPU time would miss.
BENCHMARK(BM_ListReposBesideDirect)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReadFile4MiBBesideDirect(benchmark::State& state) {
  auto& p = pair();
  constexpr int kReads = 10;
  asio::io_context io(1);
  auto clients = run_here(io, connect_both(p.a.port(), p.a.token(), p.b.port(), p.b.token()));
  Run warm;
  run_here(
      io, drive(clients.direct.get(), "ReadWorkspaceFile", p.read_file_params(false), 2, 1, &warm));
  run_here(io, drive(clients.forwarded.get(), "ReadWorkspaceFile", p.read_file_params(true), 2, 1,
                     &warm));
  // Two reads on each path make four replies, each at least as long as the file, so fewer than
  // 16777216 bytes means some reply lacked the content. A short answer would otherwise pass for a
  // very fast read.
  if (warm.failures != 0 || warm.reply_bytes < 4 * kFileBytes) {
    state.SkipWithError("ReadWorkspaceFile did not answer the file");
    return;
  }
  Run direct, forwarded;
  for (auto _ : state) {
    run_here(io, drive(clients.direct.get(), "ReadWorkspaceFile", p.read_file_params(false), kReads,
                       1, &direct));
    run_here(io, drive(clients.forwarded.get(), "ReadWorkspaceFile", p.read_file_params(true),
                       kReads, 1, &forwarded));
  }
  if (direct.failures + forwarded.failures != 0) {
    state.SkipWithError("reads failed");
    return;
  }
  // Counts file content rather than reply_bytes, so JSON overhead does not raise the rate: 4 MiB x
  // 10 reads x 3 iterations is 120 MiB for each path.
  const double bytes =
      static_cast<double>(kFileBytes) * kReads * static_cast<double>(state.iterations());
  const double direct_rate = bytes / direct.seconds;
  const double forwarded_rate = bytes / forwarded.seconds;
  state.counters["direct_mib_per_s"] = direct_rate / (1024 * 1024);
  state.counters["forwarded_mib_per_s"] = forwarded_rate / (1024 * 1024);
  // Median of single reads, from microseconds to milliseconds: 12500 becomes 12.5.
  state.counters["direct_ms_per_read"] = percentile(direct.micros, 0.5) / 1000;
  state.counters["forwarded_ms_per_read"] = percentile(forwarded.micros, 0.5) / 1000;
  state.counters["rate_ratio"] = forwarded_rate / direct_rate;
}
BENCHMARK(BM_ReadFile4MiBBesideDirect)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
