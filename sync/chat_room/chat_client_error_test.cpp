// The chat client's error: each kind's prefix before the client's words or a lower part's error
// kept whole, and the detail without the prefix.
#include "sync/chat_room/chat_client_error.h"

#include <gtest/gtest.h>

#include "sync/chat_room/testing/room_fixture.h"

namespace rovedizi::sync {
namespace {

using chat_room::testing::FakeStoreError;
using Kind = ChatClientError::Kind;

TEST(ChatClientError, EachKindPrefixesItsWordsOrItsCause) {
  const util::KeptError disk_full(FakeStoreError::DiskFull);
  struct Case {
    ChatClientError error;
    std::string shown, detail;
  };
  const Case cases[] = {
      {ChatClientError::web_socket("connect timeout"), "websocket: connect timeout",
       "connect timeout"},
      {ChatClientError::protocol("chat2 handshake failed"), "protocol: chat2 handshake failed",
       "chat2 handshake failed"},
      {ChatClientError::join_refused("gone"), "join refused: gone", "gone"},
      {ChatClientError::document("bad update"), "crdt document: bad update", "bad update"},
      {ChatClientError::auth("signed out"), "auth: signed out", "signed out"},
      {ChatClientError::temporarily_unavailable("sync admission queue full"),
       "temporarily unavailable: sync admission queue full", "sync admission queue full"},
      {ChatClientError::shut_down(), "client is shut down", ""},
      {ChatClientError::of(Kind::WebSocket, disk_full), "websocket: disk full", "disk full"},
      {ChatClientError::of(Kind::Protocol, disk_full), "protocol: disk full", "disk full"},
      {ChatClientError::of(Kind::Auth, disk_full), "auth: disk full", "disk full"},
      {ChatClientError::of(Kind::TemporarilyUnavailable, disk_full),
       "temporarily unavailable: disk full", "disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.shown);
    EXPECT_EQ(c.error.display(), c.shown);
    EXPECT_EQ(c.error.detail(), c.detail) << c.shown;
  }
  // The cause stays the lower part's value, and a kept chat error shows by its own text.
  const auto kept = ChatClientError::of(Kind::Protocol, disk_full);
  ASSERT_TRUE(kept.cause);
  ASSERT_NE(kept.cause->get_if<FakeStoreError>(), nullptr);
  EXPECT_EQ(*kept.cause->get_if<FakeStoreError>(), FakeStoreError::DiskFull);
  EXPECT_EQ(util::KeptError(kept).display(), "protocol: disk full");
  // The same text in the client's own words holds no cause: the value, not the text, tells
  // the two apart.
  const auto said = ChatClientError::protocol("disk full");
  EXPECT_EQ(to_string(said), to_string(kept));
  EXPECT_FALSE(said.cause);
}

}  // namespace
}  // namespace rovedizi::sync
