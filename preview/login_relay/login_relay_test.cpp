/*
 * Drives the registry with a clock the tests move by hand, so the 900-second lifetime is checked
 * without waiting. One test covers who may use a key, the other how an entry ends, by removal or
 * by age.
 */
#include "preview/login_relay/login_relay.h"

#include <gtest/gtest.h>

namespace rovedizi::preview {
namespace {

using namespace std::chrono_literals;

// The registry's clock reads `now` through `this`, so advancing the field ages the entries, and
// the fixture must stay where it was built.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  LoginRelayRegistry registry{[this] { return now; }};
};

TEST(LoginRelay, ResolvesOnlyForTheRegisteredDevice) {
  Fixture f;
  f.registry.register_login("abc", 1455, "device-a");
  EXPECT_TRUE(f.registry.contains("abc"));
  auto ok = f.registry.handle_callback(std::string("device-a"), "agent-login:abc");
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(ok));
  EXPECT_EQ(std::get<std::uint16_t>(ok), 1455);
  // A successful lookup keeps the entry: a listener may want several requests.
  EXPECT_TRUE(f.registry.contains("abc"));
  for (auto device : {std::optional<std::string>(), std::optional<std::string>("device-b")}) {
    auto refused = f.registry.handle_callback(device, "agent-login:abc");
    ASSERT_TRUE(std::holds_alternative<LoginRelayError>(refused));
    EXPECT_EQ(std::get<LoginRelayError>(refused),
              LoginRelayError{LoginRelayError::Case::OtherDevice});
    EXPECT_EQ(to_string(std::get<LoginRelayError>(refused)),
              "this sign-in callback belongs to another device");
  }
  // The prefix is checked before the lookup, so a registered id and the right device make no
  // difference.
  EXPECT_TRUE(std::holds_alternative<LoginRelayRegistry::NotASignInKey>(
      f.registry.handle_callback(std::string("device-a"), "preview:abc")));
}

TEST(LoginRelay, EntriesExpireAfterFifteenMinutesAndCanBeRemoved) {
  Fixture f;
  f.registry.register_login("abc", 1455, "device-a");
  f.registry.register_login("def", 2000, "device-a");
  f.registry.remove("def");
  auto gone = f.registry.handle_callback(std::string("device-a"), "agent-login:def");
  EXPECT_EQ(std::get<LoginRelayError>(gone),
            LoginRelayError{LoginRelayError::Case::NoSignInWaiting});
  EXPECT_EQ(to_string(std::get<LoginRelayError>(gone)), "no sign-in is waiting for this callback");
  f.now += 899s;
  EXPECT_TRUE(std::holds_alternative<std::uint16_t>(
      f.registry.handle_callback(std::string("device-a"), "agent-login:abc")));
  // Now 899 + 2 = 901 s after registration, past the 900 s deadline.
  f.now += 2s;
  auto expired = f.registry.handle_callback(std::string("device-a"), "agent-login:abc");
  EXPECT_EQ(std::get<LoginRelayError>(expired),
            LoginRelayError{LoginRelayError::Case::NoSignInWaiting});
  // Holds because the callback above erased the entry; contains itself ignores deadlines, so the
  // order of these two calls matters.
  EXPECT_FALSE(f.registry.contains("abc"));
}

}  // namespace
}  // namespace rovedizi::preview
