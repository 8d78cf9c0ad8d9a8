/*
 * Converts the product session to and from JSON text and reads the claims out of an access token.
 * The readers pass one ok flag through several field reads: a helper may clear it but never sets
 * it, so a single check after the last read covers them all. A token's payload goes through
 * lenient_base64 and the JSON parser before its claims are picked out, and token_lifetime then
 * turns those claims into a duration. Nothing is kept between calls.
 */
#include "engine/accounts/auth/session_file.h"

#include <boost/json/object.hpp>

#include "util/ascii.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::auth {

namespace json = boost::json;

namespace {

// An empty result comes with ok cleared, so the caller must check ok before dereferencing it.
std::optional<std::string> required_string(const json::object& object, std::string_view key,
                                           bool& ok) {
  auto value = util::json_fields::req_string(object, key);
  if (!value) {
    ok = false;
    return std::nullopt;
  }
  return std::move(*value);
}

// Absent or null reads as absent; any other type is a failure.
std::optional<std::string> optional_string(const json::object& object, std::string_view key,
                                           bool& ok) {
  auto value = util::json_fields::opt_string(object, key);
  if (!value) {
    ok = false;
    return std::nullopt;
  }
  return std::move(*value);
}

// Accepts a number only when it is held as a signed 64-bit integer. A fraction such as 1.5, or a
// value too large for that type, clears ok instead of being rounded or cut.
std::optional<std::int64_t> optional_integer(const json::object& object, std::string_view key,
                                             bool& ok) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  ok = false;
  return std::nullopt;
}

// Gives 0 to 63, or -1 for a character in neither alphabet: 'b' is 1 + 26 = 27 and '0' is 52.
int base64_digit(char c) {
  if (util::is_ascii_upper(c)) return c - 'A';
  if (util::is_ascii_lower(c)) return c - 'a' + 26;
  if (util::is_ascii_digit(c)) return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Either alphabet, "=" skipped wherever it stands, leftover bits dropped.
std::optional<std::string> lenient_base64(std::string_view text) {
  std::string out;
  // Only the low bits still waiting for output matter, so older ones may shift off the top. For
  // "TWE" the digits are 19, 22 and 4: after two, bits is 1238 and count 12, giving 1238 >> 4 =
  // 77, 'M'; the third brings count to 10 and gives 'a', and the last 2 bits are dropped.
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') continue;
    const int digit = base64_digit(c);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

}  // namespace

// Differs from the stored form, which leaves an absent name out instead of writing null.
json::value user_json(const AuthUser& user) {
  json::object out;
  out["id"] = user.id;
  out["email"] = user.email;
  out["name"] = user.name ? json::value(*user.name) : json::value(nullptr);
  return out;
}

std::string write_stored_session(const StoredSession& session) {
  json::object user;
  user["id"] = session.user.id;
  user["email"] = session.user.email;
  if (session.user.name) user["name"] = *session.user.name;
  // Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
  // keys in the file.
  json::object out;
  out["refreshToken"] = session.refresh_token;
  out["user"] = std::move(user);
  if (session.org_id) out["orgId"] = *session.org_id;
  return util::json_compact(out);
}

std::optional<StoredSession> read_stored_session(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = parsed->get_object();
  bool ok = true;
  StoredSession session;
  auto refresh = required_string(object, "refreshToken", ok);
  const auto* user = object.if_contains("user");
  // get_object below needs a real object, so a missing or mistyped user has to be refused before
  // it.
  if (!ok || user == nullptr || !user->is_object()) return std::nullopt;
  const auto& user_object = user->get_object();
  auto id = required_string(user_object, "id", ok);
  auto email = required_string(user_object, "email", ok);
  session.user.name = optional_string(user_object, "name", ok);
  session.org_id = optional_string(object, "orgId", ok);
  // Must stand before the moves below: refresh, id and email are known to hold values only while
  // ok is still true.
  if (!ok) return std::nullopt;
  session.refresh_token = std::move(*refresh);
  session.user.id = std::move(*id);
  session.user.email = std::move(*email);
  return session;
}

std::optional<JwtClaims> decode_jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // With two dots the payload ends at the second; with a single dot everything after it is the
  // payload.
  if (const auto second = payload.find('.'); second != std::string_view::npos) {
    payload = payload.substr(0, second);
  }
  auto bytes = lenient_base64(payload);
  if (!bytes) return std::nullopt;
  auto parsed = util::json_parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = parsed->get_object();
  bool ok = true;
  JwtClaims claims;
  claims.exp = optional_integer(object, "exp", ok);
  claims.iat = optional_integer(object, "iat", ok);
  claims.org_id = optional_string(object, "org_id", ok);
  // One claim of the wrong type discards them all, so a caller never sees a partly read set.
  if (!ok) return std::nullopt;
  return claims;
}

std::chrono::seconds token_lifetime(const std::optional<JwtClaims>& claims) {
  // The strict comparison sends exp equal to iat to the default instead of giving a lifetime of
  // zero.
  if (claims && claims->exp && claims->iat && *claims->exp > *claims->iat) {
    return std::chrono::seconds(*claims->exp - *claims->iat);
  }
  return std::chrono::seconds(240);
}

}  // namespace rovedizi::auth
