// Where a chat document's memory lives: in the arena of its own document, which goes back to
// the system when the document goes, whether it was written here or loaded from its snapshot.
#include <gtest/gtest.h>

#include <string>

#include "chat_doc/chat_doc.h"
#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/testing/builders.h"
#include "util/heap_arena.h"

namespace rovedizi::chat_doc::schema {
namespace {

using ::rovedizi::chat_doc::testing::message;

void expect_as_before(const util::HeapArenaCounts& before) {
  const util::HeapArenaCounts now = util::heap_arena_counts();
  EXPECT_EQ(now.chunks, before.chunks) << "chunks still held";
  EXPECT_EQ(now.open_arenas, before.open_arenas) << "arenas still open";
}

TEST(ChatDocMemory, ADocumentsBlocksGoWithItWrittenOrLoaded) {
  const util::HeapArenaCounts before = util::heap_arena_counts();
  std::string snapshot;
  {
    auto doc = write_schema_version("chat-1").value();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(
          queue_message(*doc, message("m" + std::to_string(i), std::string(100, 'x'))).has_value());
    }
    EXPECT_GT(util::heap_arena_counts().chunks, before.chunks + 2);
    snapshot = export_snapshot(*doc).value();
  }
  expect_as_before(before);

  {
    ChatDoc loaded;
    ASSERT_TRUE(import_with_origin(loaded, snapshot, "load").has_value());
    EXPECT_GT(util::heap_arena_counts().chunks, before.chunks + 2);
    const auto queued = read_queue(loaded);
    ASSERT_EQ(queued.size(), 200u);
    EXPECT_EQ(queued[199].id, "m199");
    EXPECT_FALSE(util::in_heap_arena(queued[199].text.data())) << "a read is the caller's";
  }
  expect_as_before(before);
}

}  // namespace
}  // namespace rovedizi::chat_doc::schema
