/*
 * Gates a paired device's calls by its granted scopes: a refused call is logged, recorded and
 * answered with an error without reaching the inner service, while an allowed one is forwarded and
 * recorded with its outcome once the reply is in.
 */
#include "remote/link_host/scoped_rpc.h"

#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include "remote/link/errors.h"
#include "remote/link/scoped.h"

namespace rovedizi::link_host {

void ScopedRpc::record(std::string_view method, const std::optional<std::string>& chat,
                       AuditOutcome outcome) {
  if (!audit_) return;
  AuditEntry e;
  e.at = unix_now();
  e.deviceId = peer_;
  e.method = remote_link::cut_utf8(method, 128);
  if (chat) e.chatId = remote_link::cut_utf8(*chat, 128);
  e.outcome = outcome;
  audit_->append(std::move(e));
}

boost::asio::awaitable<rpc::RpcReply> ScopedRpc::call(std::string_view method,
                                                      boost::json::value params) {
  std::optional<std::string> chat;
  // Read now because params is moved into the inner call below; a missing or non-string chatId
  // leaves the entry without a chat.
  if (audit_ && params.is_object()) {
    if (const auto* id = params.as_object().if_contains("chatId"); id && id->is_string()) {
      chat = remote_link::cut_utf8(id->as_string(), 128);
    }
  }
  // Loaded afresh on each call, so a change to the shared byte applies from the next call; one
  // already forwarded is not checked again.
  const auto granted =
      remote_link::RemoteScopeSet::from_bits(granted_->load(std::memory_order_acquire));
  if (auto denied =
          remote_link::scoped::check_call(method, params, granted, own_, names_program_)) {
    const std::string text = denied->display();
    spdlog::info("remote: call denied device={} method={} denied={}", peer_,
                 remote_link::cut_utf8(method, 128), remote_link::cut_utf8(text, 128));
    record(method, chat, AuditOutcome::denied);
    co_return rpc::RpcReply::error(rpc::RpcClientError::message("forbidden: " + text));
  }
  auto calling = inner_->call(method, std::move(params));
  rpc::RpcReply reply = co_await std::move(calling);
  record(method, chat, reply.is_error() ? AuditOutcome::error : AuditOutcome::ok);
  co_return reply;
}

}  // namespace rovedizi::link_host
