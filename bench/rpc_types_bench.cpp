// Reading a QueueMessage params value, and writing 2,000 chat records directly compared with
// building a Boost.JSON value of the same records and serialising it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/chat_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/write_result.h"
#include "util/time.h"

namespace {

using namespace rovedizi::rpc_types;
using namespace std::chrono;

// Builds each record from its index alone, so both write benchmarks get the same content. The
// optional fields vary between records: number 6 has a config and a harness session, while number
// 7 is archived and has neither. sourceContext, harnessSessionCwd, lastSeenAt and parentChatId are
// not assigned here.
std::vector<Chat> make_chats(std::size_t count) {
  std::vector<Chat> chats;
  chats.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Chat chat;
    chat.id = "chat-" + std::to_string(i) + "-4b1d7a52-8f0e-4c8e-9d55-0a3f6c2b7e10";
    chat.deviceId = "device-7f3a9c";
    chat.title = "Fix the flaky upload test number " + std::to_string(i);
    chat.archived = i % 7 == 0;
    chat.cwd = "/Users/someone/src/project/worktrees/branch-" + std::to_string(i);
    chat.branch = "feature/branch-" + std::to_string(i);
    chat.checkoutId = std::string(64, 'a');
    if (i % 3 == 0) chat.config = boost::json::parse(R"({"harness":"codex","model":"gpt-5"})");
    // The inner quotes have to be escaped in JSON, so a writer cannot copy this string through
    // unchanged.
    chat.lastMessagePreview = "The test now waits for the \"done\" event before it checks.";
    // The step of 1,337 ms gives most records a fractional second: record 1 falls at 00:00:01.337.
    // Record 1999 is still under 45 minutes past midnight, so every lastMessageAt stays later than
    // its createdAt.
    chat.lastMessageAt = sys_days{2026y / 4 / 2} + milliseconds(i * 1337);
    chat.createdAt = sys_days{2026y / 4 / 1} + seconds(i);
    if (i % 2 == 0) {
      chat.harnessSessionId = "session-" + std::to_string(i);
      chat.harnessSessionHarness = "codex";
    }
    chat.spaceId = "space-1";
    chat.roomGen = static_cast<std::uint32_t>(i);
    chats.push_back(std::move(chat));
  }
  return chats;
}

// Keeps the key when there is no value and writes null, unlike the fields in chat_value that are
// left out when empty.
void put_optional(boost::json::object& object, std::string_view key,
                  const std::optional<std::string>& value) {
  if (value) {
    object[key] = *value;
  } else {
    object[key] = nullptr;
  }
}

// Absent fields come out in two ways, and a new field has to pick one. Record 1 gets "config":
// null, but has no harnessSessionId key at all.
boost::json::value chat_value(const Chat& chat) {
  boost::json::object object;
  object["id"] = chat.id;
  object["deviceId"] = chat.deviceId;
  put_optional(object, "title", chat.title);
  object["archived"] = chat.archived;
  put_optional(object, "cwd", chat.cwd);
  put_optional(object, "branch", chat.branch);
  put_optional(object, "checkoutId", chat.checkoutId);
  if (chat.sourceContext) object["sourceContext"] = *chat.sourceContext;
  object["config"] = chat.config ? *chat.config : boost::json::value(nullptr);
  put_optional(object, "lastMessagePreview", chat.lastMessagePreview);
  if (chat.lastMessageAt) {
    object["lastMessageAt"] = rovedizi::util::format_rfc3339_utc(*chat.lastMessageAt);
  } else {
    object["lastMessageAt"] = nullptr;
  }
  object["createdAt"] = rovedizi::util::format_rfc3339_utc(chat.createdAt);
  if (chat.harnessSessionId) object["harnessSessionId"] = *chat.harnessSessionId;
  if (chat.harnessSessionCwd) object["harnessSessionCwd"] = *chat.harnessSessionCwd;
  if (chat.harnessSessionHarness) object["harnessSessionHarness"] = *chat.harnessSessionHarness;
  if (chat.spaceId) object["spaceId"] = *chat.spaceId;
  if (chat.lastSeenAt) object["lastSeenAt"] = rovedizi::util::format_rfc3339_utc(*chat.lastSeenAt);
  // Tests whether a value is present, not whether it is nonzero, so record 0 still writes
  // "roomGen": 0.
  if (chat.roomGen) object["roomGen"] = *chat.roomGen;
  if (chat.parentChatId) object["parentChatId"] = *chat.parentChatId;
  return object;
}

// The JSON text is parsed once, before the loop, so the timing covers only the step from parsed
// value to typed params.
void BM_ReadQueueMessageParams(benchmark::State& state) {
  auto params = boost::json::parse(
      R"({"chatId":"4b1d7a52-8f0e-4c8e-9d55-0a3f6c2b7e10","text":"Please run the tests again",)"
      R"("attachments":["pending://upload-1/a.png","/tmp/b.txt"],"holdForTurnEnd":true,)"
      R"("targetDeviceId":"device-7f3a9c"})");
  for (auto _ : state) {
    auto read = read_params<QueueMessageParams>(params);
    // Without this the compiler could drop a result that nothing else uses, and the work behind
    // it.
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadQueueMessageParams);

void BM_WriteChatsDirect(benchmark::State& state) {
  auto chats = make_chats(2000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = write_result(chats);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // Each pass writes the same records, so the last size stands for all of them: 50 passes of
  // 1,000,000 bytes count as 50,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteChatsDirect)->Unit(benchmark::kMicrosecond);

void BM_WriteChatsThroughBoostJsonValue(benchmark::State& state) {
  auto chats = make_chats(2000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The array lives inside the loop, so building the tree and freeing it are timed along with
    // serialising it.
    boost::json::array array;
    array.reserve(chats.size());
    for (const auto& chat : chats) array.push_back(chat_value(chat));
    auto text = boost::json::serialize(array);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteChatsThroughBoostJsonValue)->Unit(benchmark::kMicrosecond);

}  // namespace
