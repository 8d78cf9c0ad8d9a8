#include "engine/chats/dochost/transcript_tail.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_delta.h"
#include "chat_doc/transcript_read.h"
#include "crdt/handles.h"
#include "util/blocking.h"

namespace rovedizi::dochost {

namespace json = boost::json;
using chat_doc::SessionMessageEntry;

namespace {

// The stored values of the newest messages within the part budget, newest first, each with only
// the parts it keeps.
std::vector<json::value> newest_messages(chat_doc::ChatDoc& doc) {
  // Writers build an entry under the write lock: values copied under it hold no entry half made.
  std::lock_guard write(doc.write_lock());
  crdt::ListHandle messages = doc.messages();
  std::vector<json::value> kept;
  std::size_t budget = kOpeningTailParts;
  for (std::size_t i = messages.size(); i > 0 && budget > 0; --i) {
    auto map = messages.get_container<crdt::MapHandle>(i - 1);
    if (!map) continue;
    json::value message = map->deep_value();
    json::object* fields = message.if_object();
    json::value* parts = fields ? fields->if_contains("parts") : nullptr;
    if (!parts || !parts->is_array()) {
      --budget;
      continue;
    }
    json::array& list = parts->get_array();
    const std::size_t keep = std::min(list.size(), budget);
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
    budget -= std::max<std::size_t>(keep, 1);
    kept.push_back(std::move(message));
  }
  return kept;
}

}  // namespace

json::value transcript_tail_frame(chat_doc::ChatDoc& doc) {
  const std::vector<json::value> newest = newest_messages(doc);
  std::vector<SessionMessageEntry> entries;
  entries.reserve(newest.size());
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
    if (auto entry = chat_doc::schema::parse_entry(*it)) entries.push_back(std::move(*entry));
  }
  // The message the oldest one continues lies before the tail: the viewer knows it by that id.
  if (!entries.empty() && entries.front().continuation_of) {
    entries.front().id = std::move(*entries.front().continuation_of);
    entries.front().continuation_of.reset();
  }
  entries = chat_doc::schema::fold_continuations(std::move(entries));
  namespace delta = chat_doc::transcript_delta;
  const chat_doc::ReplayBaseline baseline = delta::replay_baseline(entries);
  chat_doc::TranscriptFrame frame{chat_doc::TranscriptFrame::Reset{std::move(entries)}};
  json::value written =
      delta::write_frame(frame, chat_doc::schema::read_context_usage(doc), baseline);
  written.as_object()["historyPending"] = true;
  return written;
}

boost::asio::awaitable<HostResult<json::value>> open_transcript_tail(DocHost& host,
                                                                     std::string chat_id) {
  auto opening = host.get_chat_doc(std::move(chat_id));
  auto entry = co_await std::move(opening);
  if (!entry) co_return std::unexpected(entry.error());
  auto doc = (*entry)->doc;
  auto job = [doc] { return transcript_tail_frame(*doc); };
  json::value frame = co_await util::run_blocking(job);
  co_return frame;
}

}  // namespace rovedizi::dochost
