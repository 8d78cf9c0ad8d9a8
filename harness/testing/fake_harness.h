#pragma once

// A `Harness` for the tests of code that drives adapters: every constant answer is a public
// field, and runs follow a small script. Engine-thread use. Its session tasks belong to its own
// task tracker, so dropping the fake cancels the ones still running.
//
// A run (`start_run`, `start_idle_runtime`, `generate_title`) appends its configuration to
// `started` and fails with `start_error` when that is set. Otherwise it returns the stream of a
// session task that
//  1. emits `first_turn` (for an idle start only with `idle_plays_first_turn`),
//  2. while the context has a command source and its stop watch is not true, turns each turn
//     command into a TextDelta with the command's text and a completed Done (a title run takes
//     no commands),
//  3. ends when the source ends, the stop watch is found true before a command, or the reader
//     has gone, and drops the RunContext as it ends.
// Operations the fake does not override keep the interface's defaults; with `titles` or
// `idle_starts` false, those two keep theirs as well.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/families/seed_families.h"
#include "harness/family_harness.h"
#include "harness/harness.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::testing {

class FakeHarness : public Harness {
 public:
  explicit FakeHarness(boost::asio::any_io_executor executor)
      : executor_(executor), tasks_(std::move(executor)) {}

  // Operations 0 to 10, 12 and 13.
  HarnessKind family = HarnessKind::Mock;
  std::string name = "Fake";
  bool steering = true;
  bool steer_at_turn_boundary = false;
  std::vector<ReasoningEffort> levels = {ReasoningEffort::Medium};
  bool installed = true;
  std::optional<std::filesystem::path> program;
  bool turn_end = true;
  bool continuation_end = true;
  bool parks = true;
  bool applies_live = false;
  HarnessResult<std::vector<Model>> models = std::vector<Model>{};
  std::optional<ModelDiscoveryContext> catalog_context;
  std::optional<HarnessError> context_error;  // the key's own failure, before catalog_context

  // Runs.
  bool titles = true;
  bool idle_starts = true;
  // An idle start emits `first_turn` too: its agent reports something (or dies) on its own.
  bool idle_plays_first_turn = false;
  std::vector<AgentEvent> first_turn;
  // The background-work counter of the latest run's context, so a test can report work.
  mutable std::shared_ptr<std::atomic<std::uint64_t>> background_work;
  std::optional<HarnessError> start_error;
  // With `start_error`, a start (recorded in `started` at once) fails only once its run's stop
  // watch reads true: a failure the stop overtook.
  bool fail_once_stopped = false;
  // The configurations of every run asked for, in order.
  mutable std::vector<RunConfig> started;
  // With a delay, the session answers the first interrupt of its turn after `first_turn`: that
  // long after the interrupt it sends `interrupt_reply` (an agent slow to wind its turn down).
  std::optional<std::chrono::milliseconds> interrupt_delay;
  std::vector<AgentEvent> interrupt_reply;

  // How many session tasks run now.
  std::size_t live_sessions() const { return tasks_.size(); }

  HarnessKind kind() const override { return family; }
  std::string_view display_name() const override { return name; }
  bool supports_steering() const override { return steering; }
  bool steers_at_turn_boundary() const override { return steer_at_turn_boundary; }
  std::vector<ReasoningEffort> reasoning_levels() const override { return levels; }
  boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_skills(
      std::filesystem::path cwd) const override {
    return discover_family_skills(traits_of(family), std::move(cwd));
  }
  bool is_installed() const override { return installed; }
  std::optional<std::filesystem::path> executable_path() const override { return program; }
  bool reports_turn_end() const override { return turn_end; }
  bool reports_continuation_end() const override { return continuation_end; }
  bool parks_between_turns() const override { return parks; }
  bool can_apply_live(const RunConfig&, const RunConfig&) const override { return applies_live; }
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override {
    co_return models;
  }
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override {
    if (context_error) return std::unexpected(*context_error);
    return catalog_context;
  }

  boost::asio::awaitable<HarnessResult<RunHandle>> generate_title(
      RunConfig config, RunContext context) const override {
    if (!titles) co_return co_await Harness::generate_title(std::move(config), std::move(context));
    context.commands.reset();
    co_return start(std::move(config), std::move(context), true);
  }
  boost::asio::awaitable<HarnessResult<RunHandle>> start_idle_runtime(
      RunConfig config, RunContext context) const override {
    if (!idle_starts) {
      co_return co_await Harness::start_idle_runtime(std::move(config), std::move(context));
    }
    co_return start(std::move(config), std::move(context), idle_plays_first_turn);
  }
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override {
    if (start_error && fail_once_stopped && context.stop) {
      started.push_back(std::move(config));
      while (!context.stop->borrow()) {
        auto changing = context.stop->changed();
        if (!co_await std::move(changing)) break;
      }
      co_return std::unexpected(*start_error);
    }
    co_return start(std::move(config), std::move(context), true);
  }

 private:
  HarnessResult<RunHandle> start(RunConfig config, RunContext context, bool with_turn) const {
    started.push_back(std::move(config));
    background_work = context.background_work;
    if (start_error) return std::unexpected(*start_error);
    auto [events, handle] = make_run_stream(executor_);
    std::vector<AgentEvent> turn;
    if (with_turn) turn = first_turn;
    std::optional<std::pair<std::chrono::milliseconds, std::vector<AgentEvent>>> slow;
    if (interrupt_delay && with_turn) slow.emplace(*interrupt_delay, interrupt_reply);
    tasks_.spawn(session(std::move(events), std::move(context), std::move(turn), std::move(slow)),
                 "fake session");
    return std::move(handle);
  }

  static boost::asio::awaitable<void> session(
      RunEventSender events, RunContext context, std::vector<AgentEvent> turn,
      std::optional<std::pair<std::chrono::milliseconds, std::vector<AgentEvent>>> slow) {
    for (auto& event : turn) {
      if (!co_await events.send(std::move(event))) co_return;
    }
    if (slow && context.interrupt) {
      const std::uint64_t seen = context.interrupt->borrow();
      while (context.interrupt->borrow() == seen) {
        auto changing = context.interrupt->changed();
        if (!co_await std::move(changing)) co_return;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, slow->first);
      co_await timer.async_wait(boost::asio::use_awaitable);
      for (auto& event : slow->second) {
        if (!co_await events.send(std::move(event))) co_return;
      }
    }
    while (context.commands && !(context.stop && context.stop->borrow())) {
      auto command = co_await context.commands->next();
      if (!command || (context.stop && context.stop->borrow())) break;
      event::TextDelta text;
      text.text = command->text;
      AgentEvent reply{std::move(text)};
      if (!co_await events.send(std::move(reply))) co_return;
      AgentEvent done{event::Done{}};
      if (!co_await events.send(std::move(done))) co_return;
    }
  }

  boost::asio::any_io_executor executor_;
  mutable util::TaskTracker tasks_;
};

}  // namespace rovedizi::harness::testing
