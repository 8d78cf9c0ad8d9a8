#include "remote/link/errors.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/error.hpp>
#include <boost/json/error.hpp>

#include "app/testing/child.h"
#include "remote/link/identity.h"
#include "rpc/ipc_auth.h"
#include "rpc/rpc_error.h"
#include "util/read_file.h"

namespace rovedizi::remote_link {
namespace {

// An I/O or socket failure keeps the lower error as a value; the text is written by the error
// alone: the file, the lower error and the link's own words, each when present.
TEST(LinkErrorText, KeepsTheLowerErrorAndWritesItsText) {
  const auto missing = util::read_file("/nonexistent/rovedizi/identity.key");
  ASSERT_FALSE(missing);
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  const std::error_code unresolved = boost::system::error_code(boost::asio::error::host_not_found);
  const struct {
    LinkError error;
    std::string text;
  } rows[] = {
      {LinkError::io(missing.error()), "io: No such file or directory"},
      {LinkError::io(missing.error(), "/data/remote/paired.json"),
       "io: /data/remote/paired.json: No such file or directory"},
      {LinkError::io_in("/data/remote/paired.json", "expected an object"),
       "io: /data/remote/paired.json: expected an object"},
      {LinkError::io("/k is not a remote identity key"), "io: /k is not a remote identity key"},
      {LinkError::websocket(refused), "websocket: Connection refused"},
      {LinkError::websocket(unresolved, "could not resolve to any address"),
       "websocket: Host not found (authoritative): could not resolve to any address"},
      {LinkError::websocket("the path is not /link"), "websocket: the path is not /link"},
      {LinkError::websocket(util::KeptError(rpc::RpcClientError::unknown_method("WatchChats"))),
       "websocket: unknown method: WatchChats"},
      {LinkError::json(boost::system::error_code(boost::json::error::syntax)),
       "invalid json: syntax error"},
      {LinkError::json("expected a frame object"), "invalid json: expected a frame object"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.text);

  EXPECT_EQ(LinkError::io(missing.error()).code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(LinkError::websocket(unresolved).code, unresolved);
  const auto refused_call = LinkError::websocket(
      util::KeptError(rpc::RpcClientError::capability("remote access is off")));
  ASSERT_TRUE(refused_call.cause);
  const auto* call = refused_call.cause->get_if<rpc::RpcClientError>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->kind(), rpc::RpcClientError::Kind::Capability);
  const CloseReason failed{CloseReason::Kind::Failed, LinkError::websocket(refused)};
  EXPECT_EQ(failed.display(), "Failed(WebSocket: websocket: Connection refused)");
}

// A key file that cannot be written keeps the private-file writer's own error as the cause.
TEST(LinkErrorText, AnUnwritableKeyKeepsTheWritersError) {
  const app::testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // The key's folder is a link to nowhere: the key reads as missing and cannot be made.
  std::filesystem::create_symlink(dir / "gone", dir / "remote");
  auto made = identity::load_or_create(dir);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, LinkError::Kind::Io);
  ASSERT_TRUE(made.error().cause);
  const auto* written = made.error().cause->get_if<rpc::ipc_auth::IoError>();
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(made.error().display(), "io: " + rpc::ipc_auth::to_string(*written));

  auto missing = identity::load_existing(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().display(), "io: No such file or directory");
}

}  // namespace
}  // namespace rovedizi::remote_link
