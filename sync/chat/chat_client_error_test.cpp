// The chat client's error: each kind's prefix before the client's words or a lower part's error
// kept whole, the detail without the prefix, and what equality compares.
#include "sync/chat/chat_client_error.h"

#include <gtest/gtest.h>

#include "sync/chat/testing/room_fixture.h"

namespace rovedizi::sync {
namespace {

using chat::testing::FakeStoreError;
using Kind = ChatClientError::Kind;

TEST(ChatClientError, EachKindPrefixesItsWordsOrItsCause) {
  const util::KeptError disk_full(FakeStoreError::DiskFull);
  struct Case {
    ChatClientError error;
    std::string shown, detail;
  };
  // The first seven rows carry the client's own words, or none for shut_down, whose shown text is
  // fixed while its detail is empty. The rows built with of pass no words, so both the shown text
  // and the detail must come from the cause: "disk full" becomes "websocket: disk full" under one
  // kind and "auth: disk full" under another.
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
    // Several rows share the detail "disk full", so the shown text is printed to tell which row
    // failed.
    EXPECT_EQ(c.error.detail(), c.detail) << c.shown;
  }
  // The cause stays the lower part's value, and a kept chat error shows by its own text.
  const auto kept = ChatClientError::of(Kind::Protocol, disk_full);
  // The two assertions stop the test before an empty cause or a null pointer would be dereferenced
  // below.
  ASSERT_TRUE(kept.cause);
  ASSERT_NE(kept.cause->get_if<FakeStoreError>(), nullptr);
  EXPECT_EQ(*kept.cause->get_if<FakeStoreError>(), FakeStoreError::DiskFull);
  // Wrapping the chat error once more must keep its prefix, giving "protocol: disk full" rather
  // than the inner "disk full".
  EXPECT_EQ(util::KeptError(kept).display(), "protocol: disk full");
}

TEST(ChatClientError, EqualityComparesKindWordsAndTheCausesType) {
  const util::KeptError disk_full(FakeStoreError::DiskFull);
  // Same type as disk_full but another value, which is what the row expecting equal causes needs.
  const util::KeptError locked(FakeStoreError::Locked);
  struct Case {
    ChatClientError a, b;
    bool equal;
  };
  // Rows that differ in kind, in words or in the type of the cause expect inequality. DiskFull
  // against Locked expects equality, because only the cause's type counts. The last row shows the
  // same text on both sides, yet a cause and the client's own words must not compare equal.
  const Case cases[] = {
      {ChatClientError::auth("signed out"), ChatClientError::auth("signed out"), true},
      {ChatClientError::auth("signed out"), ChatClientError::auth("expired"), false},
      {ChatClientError::auth("x"), ChatClientError::web_socket("x"), false},
      {ChatClientError::shut_down(), ChatClientError::shut_down(), true},
      {ChatClientError::of(Kind::Protocol, disk_full), ChatClientError::of(Kind::Protocol, locked),
       true},
      {ChatClientError::of(Kind::Protocol, disk_full),
       ChatClientError::of(Kind::WebSocket, disk_full), false},
      {ChatClientError::of(Kind::Protocol, disk_full),
       ChatClientError::of(Kind::Protocol, util::KeptError(ChatClientError::shut_down())), false},
      {ChatClientError::of(Kind::Protocol, disk_full), ChatClientError::protocol("disk full"),
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.display() << " / " << c.b.display();
}

}  // namespace
}  // namespace rovedizi::sync
