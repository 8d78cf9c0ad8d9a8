// The chat document handle's write lock: subscribers run once it is released, so one that
// takes it again (a queue edit, an import) does not deadlock its own thread.
#include "chat_doc/chat_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/testing/builders.h"

namespace rovedizi::chat_doc::schema {
namespace {

using ::rovedizi::chat_doc::testing::message;

std::vector<std::string> queued_ids(ChatDoc& doc) {
  std::vector<std::string> out;
  for (const auto& m : read_queue(doc)) out.push_back(m.id);
  return out;
}

std::string remote_update() {
  ChatDoc remote(99);
  EXPECT_TRUE(remote.meta().insert("note", crdt::Value("from afar")));
  return export_snapshot(remote).value();
}

// What a run shares with its thread, which keeps it alive if it never finishes.
struct SharedRun {
  ChatDocPtr doc = write_schema_version("chat-1").value();
  bool fired = false;
  crdt::Subscription subscription;
};

struct LockCase {
  const char* name;
  crdt::EventTrigger trigger;            // the event the subscriber edits on
  std::function<void(ChatDoc&)> action;  // what causes it, under the write lock
};

TEST(ChatDocWriteLock, SubscriberThatEditsUnderTheLockDoesNotDeadlock) {
  const std::string update = remote_update();
  const std::vector<LockCase> cases = {
      {"an import's subscriber queues a message", crdt::EventTrigger::import,
       [&](ChatDoc& doc) { ASSERT_TRUE(import_with_origin(doc, update, "sync").has_value()); }},
      {"a queue edit's subscriber queues another message", crdt::EventTrigger::local,
       [](ChatDoc& doc) { ASSERT_TRUE(queue_message(doc, message("first")).has_value()); }},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = std::make_shared<SharedRun>();
    run->subscription = run->doc->document().subscribe(
        [run = run.get(), trigger = c.trigger](const crdt::DocEvent& event) {
          if (event.trigger != trigger || run->fired) return;
          run->fired = true;
          EXPECT_TRUE(queue_message(*run->doc, message("from-subscriber")).has_value());
        });
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread worker([run, action = c.action, done = std::move(done)]() mutable {
      action(*run->doc);
      done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      worker.detach();  // stuck on the lock; `run` stays alive with it
      ADD_FAILURE() << "the subscriber deadlocked on the write lock";
      continue;
    }
    worker.join();
    EXPECT_TRUE(run->fired);
    auto ids = queued_ids(*run->doc);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "from-subscriber"), ids.end());
    run->subscription.unsubscribe();
  }
}

}  // namespace
}  // namespace rovedizi::chat_doc::schema
