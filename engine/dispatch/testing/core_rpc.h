#pragma once

// The fixture of the method tests: a real engine core assembled on a temporary data folder,
// driven by the test's io_context, with the engine's RPC service over it. Calls, streams and
// other coroutines run beside the core's own work until they end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/assembly/assemble.h"
#include "engine/core/assembly/shutdown.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/engine_rpc.h"
#include "engine/registry_replica/registry_replica.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch::testing {

namespace asio = boost::asio;

class CoreRpc : public ::testing::Test {
 protected:
  using Env = std::function<std::optional<std::string>(const std::string&)>;

  void TearDown() override { stop_core(); }

  // The engine's HOME unless `env` answers it.
  std::filesystem::path home() const { return dir_.path() / "home"; }

  // Assembles the core on `dir_/data`; `env` answers the engine's environment first.
  void start_core(Env env = {}) {
    engine::AssemblySettings settings;
    settings.data_dir = dir_.path() / "data";
    settings.profile.root = settings.data_dir;
    settings.profile.profile_folder = settings.data_dir / "profiles" / "local";
    settings.profile.uploads_folder = settings.profile.profile_folder / "uploads";
    settings.auth = std::make_shared<auth::AuthState>(io_.get_executor(), auth::AuthConfig{},
                                                      std::nullopt, std::nullopt);
    settings.env = [env = std::move(env),
                    home = home().string()](const std::string& name) -> std::optional<std::string> {
      if (env) {
        if (auto value = env(name)) return value;
      }
      if (name == "HOME") return home;
      return std::nullopt;
    };
    core_.reset();
    io_.restart();  // a shutdown ran the context dry
    std::exception_ptr failed;
    bool assembled = false;
    asio::co_spawn(io_, assemble(std::move(settings), &core_), [&](std::exception_ptr e) {
      failed = e;
      assembled = true;
    });
    while (!assembled) io_.run_one_for(std::chrono::milliseconds(100));
    if (failed) std::rethrow_exception(failed);
    rpc_ = EngineRpc::from_core(core_);
  }

  // Shuts the core down; streams kept in `streams_` end with it. Called again, does nothing.
  void stop_core() {
    if (!core_) return;
    rpc_.reset();
    util::testing::run_until_done(io_, engine::shutdown_core(core_));
    streams_.clear();
    core_.reset();
  }

  // Runs `task` beside the core's own work until it ends.
  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(task),
                   [&](std::exception_ptr, T value) { out = std::move(value); });
    while (!out) io_.run_one_for(std::chrono::milliseconds(20));
    return std::move(*out);
  }

  rpc::RpcReply raw(const std::string& method, const boost::json::value& params,
                    EngineRpcPtr rpc = nullptr) {
    return await(call_on(rpc ? rpc : rpc_, method, params));
  }

  // The reply's value, or "error: " and the error's text.
  boost::json::value call(const std::string& method, std::string_view params) {
    auto reply = raw(method, boost::json::parse(params));
    if (reply.is_error())
      return boost::json::value("error: " + std::get<rpc::RpcClientError>(reply.outcome).display());
    return std::get<boost::json::value>(reply.outcome);
  }

  // The next item within `limit`; nothing at the end of the stream or when none came in time
  // (a wait left pending ends with the core's shutdown).
  std::optional<boost::json::value> next(
      rpc::RpcStream& stream, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto got = std::make_shared<std::optional<std::optional<boost::json::value>>>();
    asio::co_spawn(
        io_, stream.next(),
        [got](std::exception_ptr, std::optional<boost::json::value> v) { *got = std::move(v); });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*got && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(10));
    if (!*got) return std::nullopt;
    return **got;
  }

  // Writes chat rows into the core's registry and tells its watchers.
  void write_chats(const std::vector<registry::Chat>& chats) {
    auto& shared = core_->host->registry();
    {
      std::lock_guard lock(shared.mutex);
      for (const auto& chat : chats)
        registry::write_field(shared.replica, "chats", chat.id, registry::OpKind::Upsert,
                              registry::chat_row_fields(chat));
    }
    core_->host->notify_changed();
  }
  // A chat of this device in `cwd`.
  void add_chat(const std::string& id, const std::filesystem::path& cwd) {
    registry::Chat chat;
    chat.id = id;
    chat.device_id = core_->device_id();
    chat.cwd = cwd.string();
    write_chats({chat});
  }

  store::testing::TempDir dir_;
  asio::io_context io_;
  engine::EngineCorePtr core_;
  EngineRpcPtr rpc_;
  std::vector<rpc::RpcStreamPtr> streams_;

 private:
  static asio::awaitable<void> assemble(engine::AssemblySettings settings,
                                        engine::EngineCorePtr* out) {
    auto assembling = engine::assemble_core(std::move(settings));
    auto core = co_await std::move(assembling);
    if (!core) throw std::runtime_error(engine::to_string(core.error()));
    *out = *core;
  }
  static asio::awaitable<rpc::RpcReply> call_on(EngineRpcPtr rpc, std::string method,
                                                boost::json::value params) {
    co_return co_await rpc->call(method, std::move(params));
  }
};

}  // namespace rovedizi::dispatch::testing
