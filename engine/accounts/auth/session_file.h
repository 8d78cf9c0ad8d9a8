// The stored product session (`session.json`) and the claims of an access token. Pure and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace rovedizi::auth {

struct AuthUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
};

struct StoredSession {
  std::string refresh_token;
  AuthUser user;
  std::optional<std::string> org_id;
};

// The session as one line of compact JSON, keys in the stored order, absent ones left out.
std::string write_stored_session(const StoredSession& session);
// Any key order, other keys ignored; a key given twice, a missing required key or a wrong type
// gives nothing.
std::optional<StoredSession> read_stored_session(std::string_view text);

// {"id","email","name"} with name null when absent.
boost::json::value user_json(const AuthUser& user);

struct JwtClaims {
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> iat;
  std::optional<std::string> org_id;
};

// The payload of a token read without verifying it; nothing when it cannot be decoded.
std::optional<JwtClaims> decode_jwt_claims(std::string_view token);

// How long a token is kept: exp - iat when both are present and exp is later, else 240 s.
std::chrono::seconds token_lifetime(const std::optional<JwtClaims>& claims);

}  // namespace rovedizi::auth
