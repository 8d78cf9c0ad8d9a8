/*
 * Pins down which bind texts are accepted, how they are shown again and how refused ones are
 * quoted. It also holds a small check of the remote scope words and their set.
 */
#include "remote/link/bind_mode.h"

#include <gtest/gtest.h>

#include "remote/link/remote_scope.h"

namespace rovedizi::remote_link {
namespace {

TEST(BindMode, ParsesWordsAndAddresses) {
  struct Case {
    std::string_view text, shown;
  } cases[] = {
      {"lan", "lan"}, {"tailnet", "tailnet"},     {"all", "all"}, {"192.168.1.5", "192.168.1.5"},
      {"::1", "::1"}, {"fe80:0:0::1", "fe80::1"},
  };
  for (const auto& c : cases) {
    auto mode = BindMode::parse(c.text);
    ASSERT_TRUE(mode) << c.text;
    EXPECT_EQ(mode->display(), c.shown);
  }
  EXPECT_EQ(BindMode::parse("192.168.1.5")->kind(), BindMode::Kind::Address);
}

TEST(BindMode, RefusesOtherTextQuoted) {
  EXPECT_EQ(to_string(BindMode::parse("wifi").error()),
            "bind must be lan, tailnet, all or an IP address, not \"wifi\"");
  // The words match by exact case, so capitals make this an ordinary refused text.
  EXPECT_EQ(to_string(BindMode::parse("LAN").error()),
            "bind must be lan, tailnet, all or an IP address, not \"LAN\"");
  // The given text is a, quote, b, backslash; JSON quoting puts a backslash before the quote and
  // before the backslash.
  EXPECT_EQ(to_string(BindMode::parse("a\"b\\").error()),
            "bind must be lan, tailnet, all or an IP address, not \"a\\\"b\\\\\"");
  EXPECT_FALSE(BindMode::parse("256.1.1.1"));
  // The refused text is kept as given, a NUL byte included.
  const std::string refused[] = {"256.1.1.1", "wifi", std::string("lan\0", 4), ""};
  // The explicit length of 4 keeps the NUL after "lan" in the string. It must neither match the
  // word "lan" nor be cut off in the error.
  for (const auto& given : refused) {
    EXPECT_EQ(BindMode::parse(given).error(), BindModeError{given}) << given;
  }
}

TEST(RemoteScope, WordsAndSet) {
  EXPECT_EQ(remote_scope_from_name("drive"), RemoteScope::drive);
  EXPECT_FALSE(remote_scope_from_name("Drive"));
  RemoteScopeSet set;
  // The second insert of the same scope must leave it present, not toggle it.
  set.insert(RemoteScope::drive);
  set.insert(RemoteScope::drive);
  EXPECT_TRUE(set.contains(RemoteScope::drive));
  EXPECT_FALSE(set.contains(RemoteScope::admin));
  EXPECT_EQ(remote_scope_name(RemoteScope::terminal), "terminal");
}

}  // namespace
}  // namespace rovedizi::remote_link
