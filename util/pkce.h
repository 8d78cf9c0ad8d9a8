#pragma once

// The S256 code challenge of an OAuth sign-in with PKCE. Pure and thread-safe.

#include <string>
#include <string_view>

namespace rovedizi::util {

// base64url without padding of the SHA-256 of `verifier`: what "code_challenge" carries when
// "code_challenge_method" is "S256".
std::string pkce_challenge(std::string_view verifier);

}  // namespace rovedizi::util
