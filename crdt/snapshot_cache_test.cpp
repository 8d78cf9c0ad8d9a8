// A snapshot that reuses what the document's last export kept must hold exactly the body a
// whole encoding writes, whatever happened to the log in between.
#include "crdt/snapshot_cache.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <functional>
#include <string>
#include <vector>

#include "crdt/blob_codec.h"
#include "crdt/document.h"
#include "crdt/testing/blob_surgery.h"

namespace rovedizi::crdt {
namespace {

// A reply of about `n` bytes that differs from entry to entry, so that deflate cannot fold the
// entries into each other.
std::string reply(int entry, std::size_t n) {
  std::string out;
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(entry + 1);
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out += "word" + std::to_string(x % 997) + ' ';
  }
  return out;
}

void add_entries(Document& doc, int from, int count, std::size_t bytes = 600) {
  auto entries = doc.get_list("entries");
  for (int i = from; i < from + count; ++i) {
    auto entry = entries.insert_container<MapHandle>(entries.size());
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->insert("role", Value(i % 2 ? "assistant" : "user")));
    auto text = entry->insert_container<TextHandle>("text");
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->append(reply(i, bytes)));
    doc.commit();
  }
}

// The body a whole encoding of the blob's own changes writes.
std::string whole_body(const std::string& blob) {
  auto decoded = detail::decode_blob(blob);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
  if (!decoded) return {};
  std::vector<const detail::Change*> changes;
  for (const auto& c : decoded->changes) changes.push_back(&c);
  return detail::write_blob_body(BlobKind::snapshot, changes,
                                 [&](std::uint32_t i) { return decoded->containers[i]; })
      .body;
}

std::string body_of(const std::string& blob) {
  auto parts = testing::open_blob(blob, std::size_t{64} << 20);
  EXPECT_TRUE(parts);
  return parts ? parts->body : std::string();
}

std::string value_after_import(const std::string& blob) {
  Document copy(99);
  auto imported = copy.import(blob);
  EXPECT_TRUE(imported) << (imported ? "" : imported.error().message());
  return boost::json::serialize(copy.deep_value());
}

// Bytes of a second peer's concurrent edits, made from the same start as the local document's.
std::string concurrent_edits(PeerId peer, int entries) {
  Document remote(peer);
  add_entries(remote, 1000, entries, 3000);
  auto bytes = remote.export_snapshot();
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

using Edit = std::function<void(Document&)>;

struct EditCase {
  const char* name;
  std::vector<Edit> edits;
};

const std::vector<EditCase>& edit_cases() {
  static const std::vector<EditCase> cases = {
      {"appends",
       {[](Document& d) { add_entries(d, 0, 300); }, [](Document& d) { add_entries(d, 300, 5); },
        [](Document& d) { add_entries(d, 305, 120); },
        [](Document& d) { add_entries(d, 425, 1); }}},
      {"a grown last change",
       {[](Document& d) { add_entries(d, 0, 250); },
        [](Document& d) {
          // Typed a little at a time: the last op grows in place, then ops follow it.
          auto text =
              *d.get_list("entries").get_container<MapHandle>(249)->get_container<TextHandle>(
                  "text");
          for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(text.append("x"));
            d.commit();
          }
        },
        [](Document& d) { ASSERT_TRUE(d.get_map("meta").insert("title", Value("t"))); }}},
      {"a concurrent import in the middle",
       {[](Document& d) { add_entries(d, 0, 200); },
        [](Document& d) { ASSERT_TRUE(d.import(concurrent_edits(7, 30))); },
        [](Document& d) { add_entries(d, 200, 50); },
        [](Document& d) { ASSERT_TRUE(d.import(concurrent_edits(3, 2))); },
        [](Document& d) { add_entries(d, 250, 3); }}},
      {"a new peer",
       {[](Document& d) { add_entries(d, 0, 200); },
        [](Document& d) {
          d.set_peer_id(42);
          add_entries(d, 200, 150);
        },
        [](Document& d) {
          d.set_peer_id(1);
          add_entries(d, 350, 2);
        }}},
      {"a new container",
       {[](Document& d) { add_entries(d, 0, 200); },
        [](Document& d) {
          auto queue = d.get_movable_list("queue");
          for (int i = 0; i < 30; ++i) ASSERT_TRUE(queue.insert(0, Value(reply(i, 40))));
          ASSERT_TRUE(queue.move(0, 29));
        },
        [](Document& d) { add_entries(d, 200, 130); }}},
      {"deletes",
       {[](Document& d) { add_entries(d, 0, 300); },
        [](Document& d) {
          auto entries = d.get_list("entries");
          ASSERT_TRUE(entries.remove(10, 50));
          auto text = *entries.get_container<MapHandle>(0)->get_container<TextHandle>("text");
          ASSERT_TRUE(text.remove(5, 100));
        },
        [](Document& d) { add_entries(d, 300, 120); },
        [](Document& d) { ASSERT_TRUE(d.get_list("entries").remove(0, 1)); }}},
  };
  return cases;
}

TEST(SnapshotCache, EveryExportHoldsTheWholeEncodingsBody) {
  for (const EditCase& c : edit_cases()) {
    SCOPED_TRACE(c.name);
    // The same edits on two documents: one exported after each, one only at the end.
    Document kept(1), whole(1);
    std::string last;
    for (const Edit& edit : c.edits) {
      edit(kept);
      edit(whole);
      kept.commit();
      whole.commit();
      auto blob = kept.export_snapshot();
      ASSERT_TRUE(blob);
      EXPECT_EQ(body_of(*blob), whole_body(*blob));
      EXPECT_EQ(value_after_import(*blob), boost::json::serialize(kept.deep_value()));
      // An export with nothing changed in between holds the same body, made of what the last
      // one kept when that one was compressed.
      const std::size_t reused_before = detail::stretches_reused();
      auto again = kept.export_snapshot();
      ASSERT_TRUE(again);
      EXPECT_EQ(body_of(*again), body_of(*blob));
      auto sealed = testing::open_blob(*blob, std::size_t{64} << 20);
      ASSERT_TRUE(sealed);
      if (sealed->flags & testing::kCompressedFlag) {
        EXPECT_GT(detail::stretches_reused(), reused_before) << "nothing kept was reused";
      }
      last = *again;
    }
    auto fresh = whole.export_snapshot();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(body_of(last), body_of(*fresh));
    EXPECT_EQ(value_after_import(last), value_after_import(*fresh));
  }
}

TEST(SnapshotCache, ALongDocumentsSnapshotIsStoredCompressedWithinTheInflateBounds) {
  Document doc(1);
  add_entries(doc, 0, 400);
  for (int round = 0; round < 3; ++round) {
    add_entries(doc, 400 + round, 1);
    const std::size_t reused_before = detail::stretches_reused();
    auto blob = doc.export_snapshot();
    ASSERT_TRUE(blob);
    // After an append, the stretches the last export kept are taken as they were.
    if (round > 0) {
      EXPECT_GT(detail::stretches_reused(), reused_before) << round;
    }
    auto parts = testing::open_blob(*blob, std::size_t{64} << 20);
    ASSERT_TRUE(parts);
    EXPECT_TRUE(parts->flags & testing::kCompressedFlag);
    EXPECT_LT(blob->size() * 2, parts->body.size());
    EXPECT_LE(parts->body.size(), blob->size() * 64);
    // Readers that check every byte take it, checksum first.
    EXPECT_TRUE(decode_blob_meta(*blob));
  }
}

// What each export writes again is stored rather than deflated only where it is a small part
// of a long body: a snapshot of any length stays near the size of its body deflated whole.
TEST(SnapshotCache, ASnapshotStaysNearItsBodyDeflatedWhole) {
  // Texts that deflate well, as a chat's often do: bytes stored as they are would show.
  auto add_plain_entries = [](Document& doc, int from, int count) {
    auto list = doc.get_list("entries");
    for (int i = from; i < from + count; ++i) {
      auto entry = list.insert_container<MapHandle>(list.size());
      ASSERT_TRUE(entry);
      ASSERT_TRUE(entry->insert("role", Value(i % 2 ? "assistant" : "user")));
      ASSERT_TRUE(entry->insert("text", Value(std::string(600, static_cast<char>('a' + i % 3)))));
      doc.commit();
    }
  };
  for (int entries : {40, 120, 400, 2000}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    Document doc(1);
    add_plain_entries(doc, 0, entries);
    ASSERT_TRUE(doc.export_snapshot());
    for (int round = 0; round < 3; ++round) {
      add_plain_entries(doc, entries + round, 1);
      auto blob = doc.export_snapshot();
      ASSERT_TRUE(blob);
      auto parts = testing::open_blob(*blob, std::size_t{64} << 20);
      ASSERT_TRUE(parts);
      const std::string whole = testing::seal_blob(*parts, testing::Packing::deflate);
      EXPECT_LE(blob->size(), 2 * whole.size()) << round;
    }
  }
}

TEST(SnapshotCache, ASmallDocumentStaysRaw) {
  Document doc(1);
  ASSERT_TRUE(doc.get_map("meta").insert("title", Value("short")));
  doc.commit();
  for (int round = 0; round < 2; ++round) {
    auto blob = doc.export_snapshot();
    ASSERT_TRUE(blob);
    auto parts = testing::open_blob(*blob);
    ASSERT_TRUE(parts);
    EXPECT_FALSE(parts->flags & testing::kCompressedFlag);
    EXPECT_EQ(parts->body, whole_body(*blob));
  }
}

}  // namespace
}  // namespace rovedizi::crdt
