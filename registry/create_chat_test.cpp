/*
 * Checks placement and the written row by running create_chat against a test registry for device
 * "me" with a fixed clock. Creation carries the replica through each test, so later steps see the
 * rows earlier ones wrote. Tests that expect success go through its create helper; those about
 * existing rows or refusals call create_chat directly and inspect the answer.
 */
#include "registry/create_chat.h"

#include <gtest/gtest.h>

#include "registry/sessions.h"
#include "registry/testing/fixtures.h"

namespace rovedizi::registry {
namespace {

using testing::TestRegistry;

// 2024-03-05T12:00:00Z
constexpr std::int64_t kNow = 1709640000000;

// create reads the chat back from the registry, so the tests see what was stored and not what was
// passed in. It dereferences that lookup, so the input must lead to a readable chat.
struct Creation {
  TestRegistry t{"me", kNow};
  Chat create(CreateChatInput input) {
    auto created = create_chat(t.replica, input);
    EXPECT_TRUE(created) << (created ? "" : to_string(created.error()));
    return *get_chat(t.replica, input.chat_id);
  }
  // Writes a device row directly. The capabilities array is present but empty when `scratch` is
  // false, which tells a known device without the capability from an unknown one.
  void device(std::string id, bool scratch) {
    FieldMap set;
    set["id"] = id;
    set["name"] = "n";
    set["platform"] = "p";
    boost::json::array caps;
    if (scratch) caps.emplace_back("projectless-scratch-v1");
    set["capabilities"] = std::move(caps);
    write_field(t.replica, "devices", id, OpKind::Upsert, std::move(set));
  }
};

// Names no space, so the chat is placed by its device alone.
CreateChatInput on(std::string chat, std::string device, std::optional<std::string> cwd = {}) {
  CreateChatInput input;
  input.chat_id = std::move(chat);
  input.device_id = std::move(device);
  input.cwd = std::move(cwd);
  return input;
}

TEST(CreateChat, ProjectlessFolders) {
  Creation c;
  c.device("plain", false);
  c.device("able", true);
  // The first two cases show the folder name built from the id: "Chat_AB-12" is lowercased and
  // loses its punctuation, and "--__--" has nothing left, so the date stands alone. "plain" has a
  // row without the capability and "nobody" has no row; both give "~".
  const std::pair<CreateChatInput, std::string> cases[] = {
      {on("Chat_AB-12", "me"), "~/.rovedizi/scratch/2024-03-05-chatab12"},
      {on("--__--", "me"), "~/.rovedizi/scratch/2024-03-05"},
      {on("x1", "me", " ~/ "), "~/.rovedizi/scratch/2024-03-05-x1"},
      {on("x2", "me", "~/code/app"), "~/code/app"},
      {on("x3", "me", "  ~/.rovedizi/scratch/mine  "), "~/.rovedizi/scratch/mine"},
      {on("x4", "me", "~/.rovedizi/scratch/.."), "~/.rovedizi/scratch/2024-03-05-x4"},
      {on("x5", "me", "~/.rovedizi/scratch/../ipc-token"), "~/.rovedizi/scratch/2024-03-05-x5"},
      {on("x6", "plain"), "~"},
      {on("x7", "nobody"), "~"},
      {on("x8", "able"), "~/.rovedizi/scratch/2024-03-05-x8"},
      // Blanks are Unicode's white space, as in the folder tests: a no-break space too.
      {on("x9", "me", "\u00a0~/.rovedizi/scratch/mine\u00a0"), "~/.rovedizi/scratch/mine"},
      {on("x10", "me", "\u00a0~/.rovedizi/scratch/..\u00a0"), "~/.rovedizi/scratch/2024-03-05-x10"},
  };
  for (const auto& [input, cwd] : cases) EXPECT_EQ(c.create(input).cwd, cwd) << input.chat_id;
}

TEST(CreateChat, RowOfANewChat) {
  Creation c;
  auto input = on("c", "me");
  // Nothing but white space, one of them a no-break space, so no parent is stored.
  input.parent_chat_id = " \u00a0 ";
  auto chat = c.create(input);
  EXPECT_EQ(chat.room_gen, 2u);
  EXPECT_FALSE(chat.archived);
  EXPECT_FALSE(chat.parent_chat_id);
  EXPECT_FALSE(chat.space_id);
  EXPECT_EQ(millis_from_time(chat.created_at), kNow);
  EXPECT_EQ(chat.device_id, "me");
}

TEST(CreateChat, SpacesGiveHostAndFolderAndAnExistingChatStays) {
  Creation c;
  Space space;
  space.id = "s";
  space.device_id = "laptop";
  space.path = "/repo";
  upsert_space(c.t.replica, space);
  // Names "desk" as well as the space, to show that the space's "laptop" wins.
  CreateChatInput input = on("c", "desk");
  input.space_id = "s";
  auto chat = c.create(input);
  EXPECT_EQ(chat.device_id, "laptop");
  EXPECT_EQ(chat.cwd, "/repo");
  EXPECT_EQ(chat.space_id, "s");
  const auto revision = c.t.replica.revision;
  // Comparing the whole result with false also fails on an error. The unmoved revision below shows
  // that nothing was written.
  EXPECT_EQ(create_chat(c.t.replica, on("c", "elsewhere", "/x")), false);
  EXPECT_EQ(c.t.replica.revision, revision);
  // A fresh id is needed, since "c" now exists and would return before the override is looked at.
  input.chat_id = "d";
  input.host_override = "cloud-1";
  EXPECT_EQ(c.create(input).device_id, "cloud-1");
}

// A chat row that does not read as a chat (a newer peer's, or damaged) is still an existing
// chat: creating that id writes nothing over its host and folder.
TEST(CreateChat, AnUnreadableRowOfTheIdIsLeftAsItIs) {
  Creation c;
  FieldMap unreadable;
  unreadable["id"] = "c";
  unreadable["deviceId"] = "laptop";
  unreadable["cwd"] = "/repo";
  unreadable["archived"] = "a word where a flag goes";
  write_field(c.t.replica, "chats", "c", OpKind::Upsert, unreadable);
  // Confirms the setup: the row is there, yet it does not read as a chat.
  ASSERT_FALSE(get_chat(c.t.replica, "c"));
  const auto revision = c.t.replica.revision;
  EXPECT_EQ(create_chat(c.t.replica, on("c", "me", "/elsewhere")), false);
  EXPECT_EQ(c.t.replica.revision, revision);
  EXPECT_EQ(get_row(c.t.replica, "chats", "c")->fields, unreadable);
}

TEST(CreateChat, Refusals) {
  Creation c;
  CreateChatInput none;
  none.chat_id = "c";
  auto unplaced = create_chat(c.t.replica, none);
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().what, CreateChatError::Case::NoPlace);
  EXPECT_EQ(to_string(unplaced.error()), "createChat needs a spaceId or a deviceId");
  // The same id can be tried again because the first refusal wrote no row.
  none.space_id = "s";
  auto unknown = create_chat(c.t.replica, none);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what, CreateChatError::Case::NoSuchSpace);
  EXPECT_EQ(to_string(unknown.error()), "no such space: s");
  EXPECT_FALSE(get_chat(c.t.replica, "c"));
}

}  // namespace
}  // namespace rovedizi::registry
