#include "engine/core/boot/boot_settings.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/core/boot/assembly.h"

namespace rovedizi::engine {
namespace {

TEST(CallbackPort, PortRule) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, 27641}, {"", 27641},      {"+", 27641},   {"+8080", 8080},
      {"8080", 8080},        {"8080 ", 27641}, {"-1", 27641},  {"65535", 65535},
      {"65536", 27641},      {"0", 0},         {"++1", 27641}, {"99999999999999999999", 27641},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_port(c.value), c.port) << *c.value;
}

TEST(DevelopmentAuth, CredentialIsASettingWithItsDefault) {
  EngineConfig config;
  EXPECT_EQ(development_auth_config(config).dev_edge_token, "zqp-fcct");
  // Blank by the White_Space property, as the other settings read it: a no-break space and
  // an ideographic space are no credential either.
  for (const char* blank : {"   ", "\xc2\xa0", " \xe3\x80\x80\t"}) {
    config.edge_token = blank;
    EXPECT_EQ(development_auth_config(config).dev_edge_token, "zqp-fcct") << blank;
  }
  config.edge_token = " me@org ";
  auto auth = development_auth_config(config);
  EXPECT_EQ(auth.dev_edge_token, " me@org ");
  EXPECT_EQ(auth.edge_url, "http://127.0.0.1:27640");
  EXPECT_FALSE(auth.client_id);
}

TEST(OrdinaryAuth, IdentityBaseAndCallbackPortFromTheEnvironment) {
  EngineConfig config;
  config.edge_url = "https://edge";
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "VEVAVUZA_VIDURU_ZAD_ORAD") return "https://idp.test";
    if (name == "ROVEDIZI_CALLBACK_PORT") return "+9000";
    return std::nullopt;
  };
  auto auth = ordinary_auth_config(config, env);
  EXPECT_EQ(auth.identity_api_base, "https://idp.test");
  EXPECT_EQ(auth.callback_port, 9000);
  for (const char* text : {" ", "\xc2\xa0", "\xe2\x80\xa8 "}) {
    auto blank = ordinary_auth_config(
        config, [text](const std::string&) -> std::optional<std::string> { return text; });
    EXPECT_EQ(blank.identity_api_base, auth::kDefaultIdentityApiBase) << text;
    EXPECT_EQ(blank.callback_port, 27641);
  }
}

TEST(DevelopmentAuth, CoreWithoutAStateGetsOneDevelopmentState) {
  boost::asio::io_context io;
  EngineCore core(io.get_executor());
  EngineConfig config;
  auto first = core_auth_state(core, io.get_executor(), config);
  auto second = core_auth_state(core, io.get_executor(), config);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->dev_edge_login(), "zqp-fcct");
  EXPECT_FALSE(first->has_identity_provider());
}

}  // namespace
}  // namespace rovedizi::engine
