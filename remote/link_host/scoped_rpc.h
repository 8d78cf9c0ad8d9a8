#pragma once

// The layer every call of a paired device's session passes first: the scope check, the
// refusal text, the log line of a refusal and one audit entry per call. Engine-thread object;
// the granted scopes are one atomic byte shared with the host's session record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "remote/link/scoped.h"
#include "remote/link_host/audit.h"
#include "rpc/service.h"

namespace rovedizi::link_host {

class ScopedRpc : public rpc::RpcService {
 public:
  ScopedRpc(std::string own_device_id, std::string peer_device_id, rpc::RpcServicePtr inner,
            remote_link::scoped::NamesProgram names_program,
            std::shared_ptr<std::atomic<std::uint8_t>> granted, std::shared_ptr<AuditLog> audit)
      : own_(std::move(own_device_id)),
        peer_(std::move(peer_device_id)),
        inner_(std::move(inner)),
        names_program_(std::move(names_program)),
        granted_(std::move(granted)),
        audit_(std::move(audit)) {}

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

 private:
  void record(std::string_view method, const std::optional<std::string>& chat,
              AuditOutcome outcome);

  std::string own_;
  std::string peer_;
  rpc::RpcServicePtr inner_;
  remote_link::scoped::NamesProgram names_program_;
  std::shared_ptr<std::atomic<std::uint8_t>> granted_;
  std::shared_ptr<AuditLog> audit_;
};

}  // namespace rovedizi::link_host
