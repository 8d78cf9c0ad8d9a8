#pragma once

// A DocHost over a real docs.sqlite3 in a temporary folder, on an io_context the test drives,
// with the fake sessions engine wired.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "chat_doc/meta.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/testing/fake_sessions.h"
#include "store/testing/temp_store.h"
#include "util/blocking.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::dochost::testing {

class HostFixture : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kHangLimit{60};

  void SetUp() override {
    store_ = store::DocsStore::open(dir_.db()).value();
    host_ = std::make_unique<DocHost>(io_.get_executor(), options());
    host_->wire_sessions(&sessions_);
  }
  void TearDown() override {
    if (host_) {
      run(host_->shutdown());
      host_.reset();
    }
    // What the shutdown set going ends before the io_context goes.
    util::testing::run_until_idle(io_, std::chrono::seconds(5));
    util::wait_for_blocking_jobs(std::chrono::seconds(5));
  }
  virtual DocHostOptions options() {
    DocHostOptions o;
    o.device_id = "device-a";
    o.store = store_;
    return o;
  }

  // Runs the io_context until `task` completes and returns its result. The limit only ends a
  // test that hangs: it is far above what any step takes on a loaded machine.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::exception_ptr error;
    bool done = false;
    auto finish = [&](std::exception_ptr e) {
      error = e;
      done = true;
    };
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(task), finish);
      drive(done, error);
    } else {
      std::optional<T> result;
      auto keep = [](boost::asio::awaitable<T> t,
                     std::optional<T>* out) -> boost::asio::awaitable<void> {
        T value = co_await std::move(t);
        out->emplace(std::move(value));
      };
      boost::asio::co_spawn(io_, keep(std::move(task), &result), finish);
      drive(done, error);
      return std::move(*result);
    }
  }

  void drive(const bool& done, const std::exception_ptr& error) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!done && std::chrono::steady_clock::now() < deadline)
      step(std::chrono::milliseconds(20));
    if (!done) throw std::runtime_error("task did not complete");
    if (error) std::rethrow_exception(error);
  }

  // Runs the io_context until `done` holds (the same limit); whether it did.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      step(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Runs ready handlers for up to `limit`; an io_context that ran out of work is restarted.
  void step(std::chrono::milliseconds limit) {
    if (io_.stopped()) io_.restart();
    io_.run_one_for(limit);
  }

  OpenChatDocPtr open(const std::string& chat_id) {
    return run(host_->get_chat_doc(chat_id)).value();
  }

  // A live mock session of chat "c1" mid-turn; by default it takes no input before the turn
  // ends.
  void busy_turn(bool takes_input_mid_turn = false) {
    LiveSession live;
    live.family = "mock";
    live.has_active_run = true;
    live.turn_in_progress = true;
    live.takes_input_mid_turn = takes_input_mid_turn;
    sessions_.live["c1"] = live;
    sessions_.status["c1"] = SessionStatus::Working;
  }

  // Stores a document of the lineage before chat sync (a snapshot row without an epoch).
  void store_pre_sync_doc(chat_doc::ChatDoc& doc, const std::string& chat_id) {
    auto bytes = chat_doc::schema::export_snapshot(doc).value();
    ASSERT_TRUE(store_->save_snapshot(chat_id, store::bytes_of(bytes)));
  }

  // The chat's document as the store holds it, read as a restarted engine would; null when no
  // snapshot is stored or it cannot be read.
  chat_doc::ChatDocPtr stored_doc(const std::string& chat_id) {
    auto stored = store_->load_snapshot(chat_id);
    if (!stored || !*stored) return nullptr;
    auto doc = std::make_shared<chat_doc::ChatDoc>();
    if (!chat_doc::schema::import_with_origin(*doc, store::text_of(**stored), "")) return nullptr;
    return doc;
  }

  boost::asio::io_context io_;
  store::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_;
  FakeSessions sessions_;
  std::unique_ptr<DocHost> host_;
};

// The fixture with the host's wall clock set by the test: lease expiries and drain timers
// run when the test moves the clock.
class ClockedHostFixture : public HostFixture {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000;
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    o.clock = [this] { return clock_.load(); };
    return o;
  }
  void advance(std::int64_t ms) {
    clock_ += ms;
    host_->clock_changed();
  }
  std::atomic<std::int64_t> clock_{kStart};
};

}  // namespace rovedizi::dochost::testing
