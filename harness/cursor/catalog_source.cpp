/*
 * Runs the shim's models mode as a child process and turns its output lines into models.
 * list_models starts the child on the blocking pool and waits for its exit and its output under
 * one time limit. It then hands the text and the raw status to read_models_output, which decides
 * between an error and a catalog and needs no process itself.
 */
#include "harness/cursor/catalog_source.h"

#include <sys/wait.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "harness/exit_report.h"
#include "harness/model_catalog/catalog_records.h"
#include "process/blocking_child.h"
#include "process/child_env.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::harness::cursor {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Cuts the output at newlines and keeps the lines that parse as JSON objects, so stray log lines
// are dropped without an error. The `<=` also visits the piece after the last newline: "a\nb"
// gives "a" and "b", and "a\n" gives "a" and an empty piece, which fails to parse and is skipped.
std::vector<json::object> objects(std::string_view output, bool trim) {
  std::vector<json::object> out;
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (trim) line = util::trim(line);
    boost::system::error_code ec;
    auto value = json::parse(line, ec);
    if (!ec && value.is_object()) out.push_back(std::move(value.as_object()));
    start = end + 1;
  }
  return out;
}

bool is_ev(const json::object& o, std::string_view word) {
  const auto* ev = o.if_contains("ev");
  return ev && ev->is_string() && ev->get_string() == word;
}

}  // namespace

HarnessResult<std::vector<Model>> read_models_output(
    std::string_view output, int raw_status, std::optional<std::set<std::string>>& max_mode) {
  // The whole output is searched for a fatal frame before the status is looked at, so the shim's
  // own message wins over a bare exit code, and over a models frame printed earlier.
  for (const auto& o : objects(output, false)) {
    if (!is_ev(o, "fatal")) continue;
    const auto* message = o.if_contains("message");
    if (message && message->is_string())
      return std::unexpected(HarnessError::protocol(std::string(message->get_string())));
    return std::unexpected(HarnessError::protocol("Cursor model discovery failed"));
  }
  if (!WIFEXITED(raw_status) || WEXITSTATUS(raw_status) != 0)
    return std::unexpected(HarnessError::protocol("cursor models probe exited with " +
                                                  describe_exit_status(raw_status)));
  std::optional<json::object> frame;
  for (auto& o : objects(output, true)) {
    if (is_ev(o, "models")) {
      frame = std::move(o);
      break;
    }
  }
  if (!frame || !frame->contains("items"))
    return std::unexpected(HarnessError::protocol("cursor models probe returned no catalog"));
  // An "items" that is not an array leaves this null: the answer is then an empty list with an
  // empty Max Mode set, not an error.
  const auto* items = frame->at("items").if_array();
  std::set<std::string> maxed;
  std::vector<Model> models;
  if (items) {
    for (const auto& item : *items) {
      const auto* o = item.if_object();
      if (!o) continue;
      const auto* variants = o->if_contains("variants");
      const auto* id = o->if_contains("id");
      if (variants && variants->is_array() && id && id->is_string()) {
        // The first variant marked as default decides, and the loop stops there. With {isDefault:
        // false, isMaxMode: true} followed by {isDefault: true}, the id is not added.
        for (const auto& v : variants->get_array()) {
          const auto* variant = v.if_object();
          if (!variant) continue;
          const auto* is_default = variant->if_contains("isDefault");
          if (!is_default || !is_default->is_bool() || !is_default->get_bool()) continue;
          const auto* max = variant->if_contains("isMaxMode");
          if (max && max->is_bool() && max->get_bool()) maxed.insert(std::string(id->get_string()));
          break;
        }
      }
      if (auto model = model_catalog::parse_discovered_model(item))
        models.push_back(std::move(*model));
    }
  }
  // Assigned only on the success path, so a failed read leaves the caller's value as it was.
  max_mode = std::move(maxed);
  return models;
}

boost::asio::awaitable<HarnessResult<ModelListing>> list_models(
    ShimCommand command, std::chrono::milliseconds limit,
    std::chrono::steady_clock::time_point deadline) {
  auto job = [command, limit, deadline]() -> HarnessResult<ModelListing> {
    process::ChildCommand child(command.program);
    child.args = command.args;
    child.args.push_back("models");
    child.stdin_mode = process::Stdio::Null;
    // A group of its own lets kill_group on timeout reach processes the shim started, without
    // touching the engine's group.
    child.new_process_group = true;
    process::child_path(child, fs::path(command.program));
    process::BlockingChildOptions options;
    options.max_output = 64 * 1024 * 1024;
    options.reader_name = "cursor-models";
    auto started = process::BlockingChild::start(std::move(child), options);
    if (!started)
      return std::unexpected(HarnessError::protocol("cursor models probe", started.error()));
    // The nearer end wins: with a limit of 15 s and a deadline 5 s away, the shim gets 5 s. Both
    // waits below share this one end.
    const auto until = std::min(deadline, process::BlockingChild::Clock::now() + limit);
    bool done = started->wait_exit(until).has_value() && started->wait_output(until);
    if (!done) {
      started->kill_group();
      started->reap();
      return std::unexpected(HarnessError::protocol("cursor models probe timed out"));
    }
    // A status someone else took is unknown, not a success; nor is output a reader lost.
    const auto status = started->outcome();
    if (!status)
      return std::unexpected(HarnessError::protocol("cursor models probe", status.error()));
    auto out = util::utf8_lossy(started->output(process::BlockingChild::Stream::Stdout));
    ModelListing listing;
    auto models = read_models_output(out, *status, listing.max_mode);
    if (!models) return std::unexpected(models.error());
    listing.models = std::move(*models);
    return listing;
  };
  co_return co_await util::run_blocking(job);
}

}  // namespace rovedizi::harness::cursor
