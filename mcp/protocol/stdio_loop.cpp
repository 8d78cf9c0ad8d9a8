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
#include "util/json_write.h"
#include "util/task_tracker.h"
#include "util/utf8.h"

namespace rovedizi::mcp::protocol {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kQueueLines = 64;
constexpr std::ptrdiff_t kLinesAhead = 64;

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

// Reply lines between the strand and the writer thread. A producer waits while the queue is
// full; once the writer has failed every line is dropped.
class OutputQueue {
 public:
  void push(std::string line) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return lines_.size() < kQueueLines || failed_; });
    if (failed_) return;
    lines_.push_back(std::move(line));
    not_empty_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }
  // Writes lines until the queue is closed and empty, or a write fails.
  void drain(std::FILE* output) {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !lines_.empty() || closed_; });
        if (lines_.empty()) return;
        line = std::move(lines_.front());
        lines_.pop_front();
        not_full_.notify_one();
      }
      if (!write_line(output, line)) {
        std::lock_guard lock(mutex_);
        failed_ = true;
        lines_.clear();
        not_full_.notify_all();
        return;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool failed_ = false;
};

struct Loop {
  std::shared_ptr<tools::McpContext> context;
  OutputQueue output;
  std::unique_ptr<util::TaskTracker> requests;
};

asio::awaitable<void> serve_request(Loop& loop, json::value id, std::string method,
                                    json::value params, std::vector<std::string> repeated) {
  if (auto line = prepared_reply_line(*loop.context, id, method)) {
    loop.output.push(std::move(*line));
    co_return;
  }
  auto frame = co_await handle_request(loop.context, std::move(id), std::move(method),
                                       std::move(params), std::move(repeated));
  loop.output.push(util::json_compact(frame));
}

void write_error_line(Loop& loop, int code, std::string message) {
  loop.output.push(util::json_compact(write_error(nullptr, code, std::move(message))));
}

// Sorts one line; runs on the strand.
void take_line(Loop& loop, std::string line) {
  const std::string_view text = util::trim(line);
  if (text.empty()) return;
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return write_error_line(loop, -32700, "parse error: " + ec.message());
  if (!value.is_object()) return write_error_line(loop, -32600, "expected a JSON-RPC object");
  auto& object = value.as_object();
  const json::value* id = object.if_contains("id");
  const json::value* method = object.if_contains("method");
  const bool has_method = method && method->is_string();
  if (!id) {
    if (!has_method) return write_error_line(loop, -32600, "missing method");
    spdlog::debug("mcp: notification method={}", std::string_view(method->as_string()));
    return;
  }
  if (!has_method) return;  // a response: this server asks the client nothing
  const json::value* params = object.if_contains("params");
  std::string name(method->as_string());
  // A parsed object keeps one of each key; a tool's record refuses a member sent twice.
  std::vector<std::string> repeated;
  if (name == "tools/call") repeated = tools::repeated_argument_keys(text);
  loop.requests->spawn(
      serve_request(loop, *id, name, params ? *params : json::value(), std::move(repeated)),
      "mcp request " + name);
}

// Where the first ill-formed byte of a line is, for the parse error.
std::string utf8_fault(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const auto decoded = util::decode_at(line, i);
    if (!util::is_valid_utf8(line.substr(i, decoded.length)))
      return "invalid UTF-8 at byte " + std::to_string(i);
    i += decoded.length;
  }
  return "invalid UTF-8";
}

}  // namespace

void run_stdio(const asio::any_io_executor& runtime, const StdioOptions& options, std::FILE* input,
               std::FILE* output) {
  auto strand = asio::make_strand(runtime);
  Loop loop;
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
  // An automation run's own MCP servers start with the process.
  if (options.chat_id && tools::is_automation_run(options.env))
    loop.context->child_tools =
        proxy::start_automation_proxy(strand, loop.context->link, *options.chat_id);
  loop.requests = std::make_unique<util::TaskTracker>(strand);

  std::thread writer([&] { loop.output.drain(output); });

  // Lines go to the strand in order without waiting for each to be sorted; at most
  // kLinesAhead wait there, so a client that floods the input is held back by the pipe.
  std::counting_semaphore<kLinesAhead> ahead(kLinesAhead);
  auto dispatch = [&](std::string taken) {
    ahead.acquire();
    asio::post(strand, [&loop, &ahead, taken = std::move(taken)]() mutable {
      if (!util::is_valid_utf8(taken)) {
        // A line that is not UTF-8 is answered like any unreadable line: serving goes on.
        write_error_line(loop, -32700, "parse error: " + utf8_fault(taken));
      } else {
        take_line(loop, std::move(taken));
      }
      ahead.release();
    });
  };
  char* buffer = nullptr;
  std::size_t capacity = 0;
  for (;;) {
    const ssize_t read = ::getline(&buffer, &capacity, input);
    if (read < 0) break;
    std::string taken(buffer, static_cast<std::size_t>(read));
    if (!taken.empty() && taken.back() == '\n') {
      taken.pop_back();
      if (!taken.empty() && taken.back() == '\r') taken.pop_back();
    }
    dispatch(std::move(taken));
  }
  std::free(buffer);
  // Every line read has been sorted once all the places are back.
  for (std::ptrdiff_t i = 0; i < kLinesAhead; ++i) ahead.acquire();

  // Every running request is answered before the writer is told to finish.
  asio::co_spawn(
      strand,
      [](Loop& loop) -> asio::awaitable<void> {
        loop.requests->close();
        co_await loop.requests->wait();
        // An automation run's servers end before the link they started from.
        if (auto children = loop.context->child_tools) co_await children->stop();
        // The link's connection ends here, on its own executor.
        loop.context->link.reset();
      }(loop),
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
