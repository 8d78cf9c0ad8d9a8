#include "app/logging.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app/log_file.h"
#include "app/log_file_setup.h"
#include "engine/core/instance/data_dir.h"

namespace rovedizi::app {
namespace {

// The level is the coloured range on a terminal; sinks without colours ignore the marks.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v";

// Passes a line on to its children when the filter lets its target and level through.
class FilterSink final : public spdlog::sinks::sink {
 public:
  FilterSink(LogFilter filter, std::vector<spdlog::sink_ptr> children)
      : filter_(std::move(filter)), children_(std::move(children)) {}

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!filter_.passes(log_target(payload), msg.level)) return;
    for (auto& child : children_) child->log(msg);
  }
  void flush() override {
    for (auto& child : children_) child->flush();
  }
  void set_pattern(const std::string& pattern) override {
    for (auto& child : children_) child->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    for (auto& child : children_) child->set_formatter(formatter->clone());
  }

 private:
  const LogFilter filter_;
  const std::vector<spdlog::sink_ptr> children_;
};

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(std::unique_ptr<LogFile> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A line that cannot be written is dropped.
    (void)file_->write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  std::unique_ptr<LogFile> file_;
};

std::atomic<bool> g_installed{false};

}  // namespace

LogFilter choose_log_filter(bool engine, const util::EnvLookup& env) {
  if (const auto text = util::env_text(env, kLogFilterVariable)) {
    if (auto parsed = parse_log_filter(*text)) return *parsed;
  }
  return engine ? engine_default_filter() : mcp_default_filter();
}

bool console_colours(bool stderr_is_terminal, const std::optional<std::string>& no_color) {
  return stderr_is_terminal && (!no_color || no_color->empty());
}

std::expected<std::optional<std::filesystem::path>, LoggingError> init_logging(
    std::string_view mode, bool engine, const util::EnvLookup& env) {
  if (g_installed.exchange(true)) {
    return std::unexpected(LoggingError{"failed to set global default subscriber"});
  }
  const LogFilter filter = choose_log_filter(engine, env);

  std::vector<spdlog::sink_ptr> children;
  // The sink's own automatic mode also asks TERM for a known terminal type; the terminal alone
  // decides here.
  const bool colours = console_colours(::isatty(STDERR_FILENO) == 1, env("NO_COLOR"));
  children.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      colours ? spdlog::color_mode::always : spdlog::color_mode::never));

  // Only the engine keeps a file. An MCP server is one of many short-lived children of agent
  // programs; it logs to its standard error, which its agent owns.
  std::optional<std::filesystem::path> file;
  if (engine) {
    if (auto dir = instance::data_dir(env)) {
      if (auto opened =
              open_log_file(*dir / "logs", mode, ::getpid(), std::chrono::system_clock::now())) {
        file = opened->path;
        children.push_back(
            std::make_shared<LogFileSink>(std::make_unique<LogFile>(opened->path, opened->fd)));
      }
    }
  }

  auto sink = std::make_shared<FilterSink>(filter, std::move(children));
  auto logger = std::make_shared<spdlog::logger>(std::string(mode), std::move(sink));
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  logger->set_level(filter.lowest_level());
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  return file;
}

}  // namespace rovedizi::app
