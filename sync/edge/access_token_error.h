#pragma once

// The failure of obtaining an edge access token for the product account.

#include <string>
#include <variant>

namespace rovedizi::sync::edge {

struct AccessTokenError {
  // Nobody is signed in to the product account.
  struct SignedOut {
    bool operator==(const SignedOut&) const = default;
  };
  // A token could not be had right now (refresh failed, session changed, ...); `detail` says why.
  struct TemporarilyUnavailable {
    std::string detail;
    bool operator==(const TemporarilyUnavailable&) const = default;
  };

  std::variant<SignedOut, TemporarilyUnavailable> value;

  static AccessTokenError signed_out() { return {SignedOut{}}; }
  static AccessTokenError temporarily_unavailable(std::string detail) {
    return {TemporarilyUnavailable{std::move(detail)}};
  }

  // True when nobody is signed in.
  bool is_signed_out() const { return std::holds_alternative<SignedOut>(value); }

  bool operator==(const AccessTokenError&) const = default;
};

// "signed out", or "access token temporarily unavailable: " and the detail.
std::string to_string(const AccessTokenError& error);

}  // namespace rovedizi::sync::edge
