#pragma once

// This computer as a host for paired devices: the remote settings (`remote/settings.json`),
// the remote host created on first use, the Direct Link listener it starts and stops, and the
// twelve host methods of the local application (RemoteStatus ... ListRemoteAudit).
//
// Engine-thread object. Every method holds `lock` for its whole call; the start and stop
// sequences run under it too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/link/bind_mode.h"
#include "remote/link/scoped.h"
#include "rpc/memory_budget.h"
#include "rpc/service.h"
#include "util/async_mutex.h"
#include "util/env.h"

namespace rovedizi::link_host {
class RemoteHost;
class DirectLinkListener;
}  // namespace rovedizi::link_host

namespace rovedizi::platform::mdns {
class Advertisement;
}  // namespace rovedizi::platform::mdns

namespace rovedizi::remote_host {

inline constexpr std::uint16_t kDefaultPort = 28655;

struct RemoteSettings {
  bool enabled = false;
  remote_link::BindMode bind;
  std::uint16_t port = kDefaultPort;
  bool operator==(const RemoteSettings&) const = default;
};

struct RemoteHostState {
  RemoteHostState(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
                  std::string device_id, RemoteSettings settings, util::EnvLookup env);
  ~RemoteHostState();

  const boost::asio::any_io_executor executor;
  const std::filesystem::path data_dir;
  const std::string device_id;
  const util::EnvLookup env;

  // Guarded by lock.
  util::AsyncMutex lock;
  RemoteSettings settings;
  rpc::RpcServicePtr service;  // the stack for calls from other devices
  remote_link::scoped::NamesProgram names_program;
  std::shared_ptr<rpc::MemoryBudget> memory;  // the local door's budget, shared by sessions
  std::shared_ptr<link_host::RemoteHost> host;
  std::unique_ptr<link_host::DirectLinkListener> listener;
  // Kept while this computer is announced on the local network (RemoteStatus's advertised).
  std::shared_ptr<platform::mdns::Advertisement> advertisement;
  std::optional<std::string> last_error;
};

using RemoteHostStatePtr = std::shared_ptr<RemoteHostState>;

std::filesystem::path settings_path(const std::filesystem::path& data_dir);
// The file's text exactly as it is written.
std::string format_settings(const RemoteSettings& settings);
// Blocking: reads the settings (defaults when missing or unreadable); never writes.
RemoteHostStatePtr load_settings(boost::asio::any_io_executor executor,
                                 const std::filesystem::path& data_dir, std::string device_id,
                                 util::EnvLookup env = util::process_env());

// This computer's display name, computed afresh.
std::string device_name(const util::EnvLookup& env, std::string_view device_id);

// Installs the service for other devices and, when the settings say so, starts the listener.
// `names_program` tells the calls that also need the terminal scope; the sessions hold their
// accounts on `memory`, the local door's budget.
boost::asio::awaitable<void> start_at_assembly(RemoteHostStatePtr state, rpc::RpcServicePtr service,
                                               remote_link::scoped::NamesProgram names_program,
                                               std::shared_ptr<rpc::MemoryBudget> memory);
// Withdraws, stops the listener and closes every session (the engine's shutdown).
boost::asio::awaitable<void> shutdown(RemoteHostStatePtr state);

bool is_host_method(std::string_view method);
boost::asio::awaitable<rpc::RpcReply> handle_rpc(RemoteHostStatePtr state, std::string method,
                                                 boost::json::value params);

}  // namespace rovedizi::remote_host
