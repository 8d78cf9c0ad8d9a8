#include "mcp/protocol/stdio_loop.h"

#include <spdlog/spdlog.h>

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "mcp/protocol/request.h"
#include "mcp/proxy/automation_proxy.h"
#include "mcp/tools/records.h"
#include "rpc/ws_pump.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/task_tracker.h"
#include "util/utf8.h"

namespace rovedizi::mcp::protocol {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kQueueLines = 64;
constexpr std::ptrdiff_t kLinesAhead = 64;
// The longest line read, the engine's own bound on a frame: an agent cannot make this process
// hold more than that of one line.
constexpr std::size_t kMaxLineBytes = rpc::ws::kMaxIncomingMessage;

// The input line by line, each held only up to kMaxLineBytes. A line past the bound is reported
// once it passes it, and the rest of it is skipped on the next read, so the client hears of it
// while it is still writing.
class LineReader {
 public:
  enum class Read { Line, TooLong, End };

  // The room for the longest line is taken at once and only touched as lines fill it, so a long
  // line never holds its copies as it grows.
  explicit LineReader(std::FILE* input) : input_(input) { line_.reserve(kMaxLineBytes); }

  // The next line, with its line feed and one carriage return before it removed (`line()`); a
  // last line without a line feed counts as a line.
  Read next() {
    line_.clear();
    if (skipping_ && !skip_rest()) return Read::End;
    bool any = false;
    for (int c; (c = ::getc_unlocked(input_)) != EOF;) {
      any = true;
      if (c == '\n') return finish();
      if (line_.size() == kMaxLineBytes) {
        skipping_ = true;
        line_.clear();
        return Read::TooLong;
      }
      line_.push_back(static_cast<char>(c));
    }
    return any ? finish() : Read::End;
  }
  std::string_view line() const { return line_; }

 private:
  Read finish() {
    if (line_.ends_with('\r')) line_.pop_back();
    return Read::Line;
  }
  // Reads past the line feed that ends the line being skipped; false at the end of the input.
  bool skip_rest() {
    skipping_ = false;
    for (int c; (c = ::getc_unlocked(input_)) != EOF;)
      if (c == '\n') return true;
    return false;
  }

  std::FILE* const input_;
  std::string line_;
  bool skipping_ = false;
};

std::string line_too_long_text() {
  return "parse error: line longer than " + std::to_string(kMaxLineBytes) + " bytes";
}

// Writes the line and its line feed in as few system calls as the pipe takes, past stdio's
// buffer (a large reply would otherwise be copied twice and written in pieces).
bool write_line(std::FILE* output, const std::string& line) {
  if (std::fflush(output) != 0) return false;  // anything stdio still holds goes first
  const int fd = ::fileno(output);
  static const char kNewline = '\n';
  std::size_t done = 0;
  const std::size_t total = line.size() + 1;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < line.size()) {
      parts[count++] = {const_cast<char*>(line.data()) + done, line.size() - done};
      parts[count++] = {const_cast<char*>(&kNewline), 1};
    } else {
      parts[count++] = {const_cast<char*>(&kNewline), 1};
    }
    const ssize_t wrote = ::writev(fd, parts, count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Reply lines to the output. The strand's lines go through a bounded queue to the writer thread,
// so a client that stops reading never holds the strand; the reading thread writes its own
// replies itself when nothing is queued or being written, which spares them two thread hops.
// One line is written at a time, in the order the lines were handed over; a producer waits
// while the queue is full; once a write has failed every line is dropped.
class OutputQueue {
 public:
  explicit OutputQueue(std::FILE* output) : output_(output) {}

  // From the strand.
  void push(std::string line) {
    std::unique_lock lock(mutex_);
    enqueue(lock, std::move(line));
  }
  // From the reading thread, which may wait on the output.
  void write(std::string line) {
    std::unique_lock lock(mutex_);
    if (failed_) return;
    if (!lines_.empty() || writing_) return enqueue(lock, std::move(line));
    writing_ = true;
    lock.unlock();
    const bool wrote = write_line(output_, line);
    lock.lock();
    finish_write(wrote);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // True once a write has failed: no reply can reach the client any more.
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  // Writes queued lines until the queue is closed and empty, or a write fails.
  void drain() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || (!writing_ && (!lines_.empty() || closed_)); });
        if (failed_ || lines_.empty()) return;
        line = std::move(lines_.front());
        lines_.pop_front();
        writing_ = true;
        if (lines_.size() + 1 == kQueueLines) changed_.notify_all();  // a full queue has room
      }
      const bool wrote = write_line(output_, line);
      std::lock_guard lock(mutex_);
      finish_write(wrote);
    }
  }

 private:
  void enqueue(std::unique_lock<std::mutex>& lock, std::string line) {
    changed_.wait(lock, [&] { return lines_.size() < kQueueLines || failed_; });
    if (failed_) return;
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Called with the lock held. Waiters are woken only when one of them can go on: the writer
  // thread for a queued line (or the close), everyone on a failure; a reply written by the
  // reading thread into an idle output wakes nobody.
  void finish_write(bool wrote) {
    writing_ = false;
    if (!wrote) {
      failed_ = true;
      lines_.clear();
    }
    if (failed_ || !lines_.empty() || closed_) changed_.notify_all();
  }

  std::FILE* const output_;
  std::mutex mutex_;
  // Every change of the fields below: a line queued, taken or written, a failure, the close.
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool writing_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

struct Loop {
  explicit Loop(std::FILE* output) : output(output) {}
  std::shared_ptr<tools::McpContext> context;
  OutputQueue output;
  std::unique_ptr<util::TaskTracker> requests;
};

asio::awaitable<void> serve_request(Loop& loop, json::value id, std::string method,
                                    json::value params, std::vector<std::string> repeated) {
  auto frame = co_await handle_request(loop.context, std::move(id), std::move(method),
                                       std::move(params), std::move(repeated));
  loop.output.push(util::json_compact(frame));
}

// What one input line asks of the strand: a request to run there, or nothing when the reading
// thread answered it itself (or it needs no answer).
struct StrandRequest {
  json::value id;
  std::string method;
  json::value params;
  std::vector<std::string> repeated;
};

// Sorts one line on the reading thread. Lines that need neither the engine nor the strand's
// state are answered here and written at once; the others become requests for the strand.
std::optional<StrandRequest> take_line(Loop& loop, std::string_view line) {
  auto answer = [&](int code, std::string message) {
    loop.output.write(util::json_compact(write_error(nullptr, code, std::move(message))));
    return std::nullopt;
  };
  const std::string_view text = util::trim(line);
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  // A lone surrogate escape (JavaScript's JSON.stringify of a string cut inside an emoji) reads
  // as U+FFFD.
  json::value value = util::boost_json_parse(text, ec);
  if (ec) return answer(-32700, "parse error: " + ec.message());
  if (!value.is_object()) return answer(-32600, "expected a JSON-RPC object");
  auto& object = value.as_object();
  json::value* id = object.if_contains("id");
  const json::value* method = object.if_contains("method");
  const bool has_method = method && method->is_string();
  if (!id) {
    if (!has_method) return answer(-32600, "missing method");
    spdlog::debug("mcp: notification method={}", std::string_view(method->as_string()));
    return std::nullopt;
  }
  if (!has_method) return std::nullopt;  // a response: this server asks the client nothing
  json::value* params = object.if_contains("params");
  const json::value no_params;
  const std::string_view name = method->as_string();
  // A parsed object keeps one of each key; a tool's record refuses a member sent twice.
  std::vector<std::string> repeated;
  if (name == "tools/call") repeated = tools::repeated_argument_keys(text);
  if (auto reply = reply_line_without_engine(*loop.context, *id, name, params ? *params : no_params,
                                             repeated)) {
    loop.output.write(std::move(*reply));
    return std::nullopt;
  }
  return StrandRequest{std::move(*id), std::string(name),
                       params ? std::move(*params) : json::value(), std::move(repeated)};
}

}  // namespace

void run_stdio(const asio::any_io_executor& runtime, const StdioOptions& options, std::FILE* input,
               std::FILE* output) {
  auto strand = asio::make_strand(runtime);
  Loop loop(output);
  engine::LinkConfig link;
  link.port = options.rpc_port;
  link.data_dir = options.data_dir;
  link.chat_bound = options.chat_id.has_value();
  link.env = options.env;
  loop.context = std::make_shared<tools::McpContext>();
  loop.context->link = std::make_shared<engine::EngineLink>(strand, std::move(link));
  loop.context->chat_id = options.chat_id;
  loop.context->device_id = options.device_id;
  loop.context->env = options.env;
  loop.context->release = runtime;
  // An automation run's own MCP servers start with the process.
  if (options.chat_id && tools::is_automation_run(options.env))
    loop.context->child_tools =
        proxy::start_automation_proxy(strand, loop.context->link, *options.chat_id);
  loop.requests = std::make_unique<util::TaskTracker>(strand);

  std::thread writer([&] { loop.output.drain(); });

  // Requests go to the strand in order without waiting for each to run; at most kLinesAhead
  // wait there, so a client that floods the input is held back by the pipe.
  std::counting_semaphore<kLinesAhead> ahead(kLinesAhead);
  LineReader reader(input);
  for (;;) {
    const LineReader::Read read = reader.next();
    if (read == LineReader::Read::End) break;
    if (read == LineReader::Read::TooLong) {
      loop.output.write(util::json_compact(write_error(nullptr, -32700, line_too_long_text())));
      continue;
    }
    const std::string_view line = reader.line();
    // Input that is not UTF-8 is no longer the protocol's text: it ends the input, unanswered
    // and unlogged, as the end of the stream would.
    if (!util::is_valid_utf8(line)) break;
    auto request = take_line(loop, line);
    if (!request) continue;
    ahead.acquire();
    asio::post(strand, [&loop, &ahead, request = std::move(*request)]() mutable {
      const std::string name = request.method;
      loop.requests->spawn(serve_request(loop, std::move(request.id), std::move(request.method),
                                         std::move(request.params), std::move(request.repeated)),
                           "mcp request " + name);
      ahead.release();
    });
  }
  // Every request handed to the strand has been spawned once all the places are back.
  for (std::ptrdiff_t i = 0; i < kLinesAhead; ++i) ahead.acquire();

  // Every running request is answered before the writer is told to finish; once the output has
  // failed, no answer can reach the client, and the requests still running are cut off.
  const bool unheard = loop.output.failed();
  asio::co_spawn(
      strand,
      [](Loop& loop, bool unheard) -> asio::awaitable<void> {
        loop.requests->close();
        if (unheard) loop.requests->cancel();
        co_await loop.requests->wait();
        // An automation run's servers end before the link they started from.
        if (auto children = loop.context->child_tools) co_await children->stop();
        // The link's connection ends here, on its own executor.
        loop.context->link.reset();
      }(loop, unheard),
      asio::use_future)
      .get();
  loop.output.close();
  writer.join();
  asio::co_spawn(
      strand,
      [](Loop& loop) -> asio::awaitable<void> {
        loop.requests.reset();
        loop.context.reset();
        co_return;
      }(loop),
      asio::use_future)
      .get();
}

}  // namespace rovedizi::mcp::protocol
