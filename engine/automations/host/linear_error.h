#pragma once

// `LinearError`: why a call to Linear, or a change to the Linear connection, failed. Linear's
// own words travel in `detail`; the HTTP client's failure, the JSON reader's error and the
// failing store's fault are kept whole. The texts are written in one place.

#include <memory>
#include <optional>
#include <string>

#include "engine/automations/host/store_fault.h"
#include "util/http/callback_server.h"
#include "util/http/types.h"
#include "util/json_read.h"

namespace rovedizi::automations::linear {

struct LinearError {
  enum class Case {
    Unanswered,          // no HTTP answer; the client's failure in `unanswered`
    Unreadable,          // the body is not JSON; the reader's error in `unreadable`
    Said,                // Linear's own error message in `detail`
    Status,              // a status outside 2xx with no error message
    SignInRefused,       // the token endpoint gave no token; Linear's reason in `detail`
    SignInTimedOut,      // the browser never came back
    NotConnected,        // no usable key or token is stored
    SignInExpired,       // the token expired and there is nothing to refresh it with
    RefreshFailed,       // the refresh was refused; why in `cause`
    UnknownIntegration,  // the integration's name in `detail`
    KeyMissing,          // a blank API key
    PortInUse,           // the callback port could not be bound; why in `listener`
    ShuttingDown,        // the engine is stopping, so nothing waits for the browser
    StoreFailed,         // the secrets file's write failure in `fault` (else `detail`)
  };
  Case which;
  std::string detail;
  long status = 0;  // the HTTP status, or the callback port
  std::shared_ptr<const LinearError> cause;
  std::optional<StoreFault> fault;
  std::optional<util::http::CallbackOpenError> listener;  // PortInUse: the callback server's error
  std::optional<util::http::Failure> unanswered = {};     // Unanswered
  std::optional<util::JsonReadError> unreadable = {};     // Unreadable

  static LinearError of(Case which, std::string detail = {}) {
    return {which, std::move(detail), 0, nullptr, std::nullopt, std::nullopt};
  }
  static LinearError with_status(Case which, long status, std::string detail = {}) {
    return {which, std::move(detail), status, nullptr, std::nullopt, std::nullopt};
  }
  static LinearError not_answered(util::http::Failure failure) {
    return {Case::Unanswered, {}, 0, nullptr, std::nullopt, std::nullopt, std::move(failure)};
  }
  static LinearError not_json(util::JsonReadError reply) {
    return {Case::Unreadable, {}, 0, nullptr, std::nullopt, std::nullopt, std::nullopt,
            std::move(reply)};
  }
  static LinearError refresh_failed(LinearError why) {
    return {
        Case::RefreshFailed, {},          0, std::make_shared<const LinearError>(std::move(why)),
        std::nullopt,        std::nullopt};
  }
  static LinearError store_failed(StoreFault fault) {
    return {Case::StoreFailed, {}, 0, nullptr, std::move(fault), std::nullopt};
  }
  // The callback server could not listen on `port`, for the reason `listener` gives.
  static LinearError port_in_use(long port, util::http::CallbackOpenError listener) {
    return {Case::PortInUse, {}, port, nullptr, std::nullopt, std::move(listener)};
  }
};

std::string to_string(const LinearError& error);

}  // namespace rovedizi::automations::linear
