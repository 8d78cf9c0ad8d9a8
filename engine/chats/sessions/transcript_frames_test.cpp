// The transcript delta stream of a chat while real mock turns run: every frame has the keys of
// its shape in order, and a viewer that applies the frames by the viewer rules (written here
// on the JSON, independent of the engine's own applier) ends with exactly what a fresh reset
// of the chat shows.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include "engine/chats/sessions/testing/sessions_fixture.h"
#include "engine/dispatch/chat_streams.h"

namespace rovedizi::sessions {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::SessionsTest;

std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.push_back(std::string(kv.key()));
  return out;
}

// A viewer's copy of the transcript, changed only by what the frames say.
class JsonViewer {
 public:
  // Applies one frame; the text of the first rule it breaks, or empty.
  std::string apply(const json::object& frame) {
    if (frame.contains("reset")) {
      entries_.clear();
      for (const auto& e : frame.at("reset").as_array()) entries_.push_back(e.as_object());
      return {};
    }
    for (const auto& id : frame.at("remove").as_array()) {
      auto it = find(id.as_string());
      if (it != entries_.end()) entries_.erase(it);
    }
    for (const auto& item : frame.at("upsert").as_array()) {
      const auto& entry = item.at("entry").as_object();
      if (auto it = find(entry.at("id").as_string()); it != entries_.end()) entries_.erase(it);
      const auto& after = item.at("after");
      auto at = entries_.begin();
      if (!after.is_null()) {
        auto anchor = find(after.as_string());
        if (anchor == entries_.end()) return "upsert after an entry the viewer does not hold";
        at = anchor + 1;
      }
      entries_.insert(at, entry);
    }
    for (const auto& item : frame.at("append").as_array()) {
      auto it = find(item.at("entry").as_string());
      if (it == entries_.end()) return "append to a missing entry";
      json::object* part = nullptr;
      for (auto& p : it->at("parts").as_array()) {
        auto& po = p.as_object();
        const auto kind = po.at("kind").as_string();
        if (po.at("id").as_string() == item.at("part").as_string() &&
            (kind == "text" || kind == "reasoning"))
          part = &po;
      }
      if (!part) return "append to a missing text part";
      std::string text(part->at("text").as_string());
      text += std::string(item.at("text").as_string());
      if (text.size() != item.at("len").to_number<std::uint64_t>()) return "append length differs";
      (*part)["text"] = text;
    }
    if (entries_.size() != frame.at("count").to_number<std::uint64_t>()) return "count differs";
    return {};
  }
  json::array entries() const {
    json::array out;
    for (const auto& e : entries_) out.push_back(e);
    return out;
  }

 private:
  std::vector<json::object>::iterator find(std::string_view id) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const json::object& e) { return e.at("id").as_string() == id; });
  }
  std::vector<json::object> entries_;
};

// The stream outlives the test's body (its host ends it at tear-down), so the frames it collects
// are shared with it rather than pointed to on the test's stack.
asio::awaitable<void> collect(dispatch::TranscriptStream stream,
                              std::shared_ptr<std::vector<json::object>> frames) {
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    frames->push_back(item->as_object());
  }
}

TEST_F(SessionsTest, DeltaFramesBringAViewerToWhatAFreshResetShows) {
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "3";
  (*env_)["ROVEDIZI_MOCK_THINKING"] = "1";
  (*env_)["ROVEDIZI_MOCK_TABLE"] = "1";
  (*env_)["ROVEDIZI_MOCK_CHARS"] = "3";  // many small deltas, so text grows across syncs
  build();
  create_chat("c1");
  auto stream = run(dispatch::TranscriptStream::open(*host_, rpc_types::ChatParams{"c1"})).value();
  const auto collected = std::make_shared<std::vector<json::object>>();
  const std::vector<json::object>& frames = *collected;
  asio::co_spawn(io_, collect(std::move(stream), collected), asio::detached);
  ASSERT_TRUE(run_until([&] { return !frames.empty(); }));
  queue("c1", "first");
  ASSERT_TRUE(run_until([&] { return transcript("c1").size() == 2 && idle_after_turn("c1"); }));
  queue("c1", "second");
  ASSERT_TRUE(run_until([&] { return transcript("c1").size() == 4 && idle_after_turn("c1"); }));

  auto fresh_stream =
      run(dispatch::TranscriptStream::open(*host_, rpc_types::ChatParams{"c1"})).value();
  const json::object fresh = run(fresh_stream.next()).value().as_object();
  ASSERT_TRUE(fresh.contains("reset"));
  // The viewer's stream has caught up once its last frame shows what the fresh reset shows.
  ASSERT_TRUE(run_until([&] {
    JsonViewer v;
    for (const auto& f : frames) v.apply(f);
    return json::serialize(v.entries()) == json::serialize(fresh.at("reset"));
  })) << "the viewer never caught up";

  const std::vector<std::string> reset_keys = {"reset", "contextUsage", "replayBaseline"};
  const std::vector<std::string> delta_keys = {"upsert", "append", "remove", "count",
                                               "contextUsage"};
  EXPECT_EQ(keys(frames.front()), reset_keys);
  JsonViewer viewer;
  std::size_t appends = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (i > 0) {
      auto k = keys(f);
      // A delta, with the replay baseline only when the producer sets one.
      if (k.size() == 6) {
        EXPECT_EQ(k.back(), "replayBaseline");
      }
      k.resize(std::min<std::size_t>(k.size(), 5));
      EXPECT_EQ(k, delta_keys) << "frame " << i << ": " << json::serialize(f);
      appends += f.at("append").as_array().size();
      for (const auto& u : f.at("upsert").as_array())
        EXPECT_EQ(keys(u.as_object()), (std::vector<std::string>{"after", "entry"}));
      for (const auto& a : f.at("append").as_array())
        EXPECT_EQ(keys(a.as_object()), (std::vector<std::string>{"entry", "part", "text", "len"}));
    }
    const std::string broken = viewer.apply(f);
    ASSERT_TRUE(broken.empty()) << "frame " << i << ": " << broken << ": " << json::serialize(f);
  }
  EXPECT_EQ(json::serialize(viewer.entries()), json::serialize(fresh.at("reset")));
  // The streamed text reached the viewer as appends, not only as whole entries.
  EXPECT_GT(appends, 0u);
  // Every entry object has its keys in order, with the optional ones last.
  for (const auto& e : fresh.at("reset").as_array()) {
    auto k = keys(e.as_object());
    ASSERT_GE(k.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 5),
              (std::vector<std::string>{"id", "role", "parts", "createdAt", "deviceId"}));
  }
}

}  // namespace
}  // namespace rovedizi::sessions
