/*
 * Runs one built-in tool per call: call_tool matches the name against a chain of exact names and
 * tool groups, and the branch that matches asks the engine through the context's link and answers
 * a JSON value or a ToolError. The tools that list or read devices, projects, chats, harnesses and
 * models are written out here, while the others are handed to functions from neighbouring headers.
 * Reads that don't depend on one another are awaited side by side, and rows are filtered and
 * shaped only once the data is in. When keys were sent twice, call_tool first passes the arguments
 * through refused_arguments, which does the record read without running a tool.
 */
#include "mcp/tools/call_tool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "mcp/catalogue/catalogue.h"
#include "mcp/engine/lookups.h"
#include "mcp/tools/args.h"
#include "mcp/tools/automations.h"
#include "mcp/tools/chat_rows.h"
#include "mcp/tools/chats.h"
#include "mcp/tools/computer.h"
#include "mcp/tools/design.h"
#include "mcp/tools/harness_catalog.h"
#include "mcp/tools/joined.h"
#include "mcp/tools/mesh_settings.h"
#include "mcp/tools/pages.h"
#include "mcp/tools/pull_requests.h"
#include "mcp/tools/records.h"
#include "mcp/tools/simulators.h"
#include "mcp/tools/tool_steps.h"
#include "mcp/tools/visuals.h"
#include "mcp/transcript/render.h"
#include "mcp/transcript/watch.h"
#include "proto/harness_kind.h"
#include "proto/path_rules.h"
#include "proto/status.h"
#include "proto/unicode.h"
#include "util/ascii.h"
#include "util/lower_case.h"

namespace rovedizi::mcp::tools {
namespace asio = boost::asio;
namespace json = boost::json;
using engine::Row;
using engine::text_of;
using engine::ToolError;
using Reply = std::expected<json::value, ToolError>;

// True for any non-empty value, "0" included. An empty lookup function, an unset variable and an
// empty one all count as no.
bool is_automation_run(const util::EnvLookup& env) {
  const auto value = env ? env("ROVEDIZI_AUTOMATION_RUN") : std::nullopt;
  return value && !value->empty();
}

namespace {

// Bounds a row limit to 1..500: with a fallback of 50, an absent limit gives 50, 0 gives 1 and
// 9000 gives 500. The fallback goes through the same clamp.
std::uint64_t clamp_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback) {
  return std::clamp<std::uint64_t>(limit.value_or(fallback), 1, 500);
}

std::chrono::system_clock::time_point now() {
  return std::chrono::system_clock::now();
}

// Degrades in two places instead of failing: without a usable EngineInfo answer the scope stays
// null, and a chat id the engine can't resolve is answered as a bare id. Once the chat does
// resolve, its row needs both the spaces and the sessions.
asio::awaitable<Reply> whoami(std::shared_ptr<McpContext> context) {
  auto& link = *context->link;
  TRY_STEP(local, engine::fetch_local_device_id(link));
  json::value scope;
  std::string info_method = "EngineInfo";
  json::value info_params = json::object();
  auto info = co_await link.call(info_method, info_params);
  if (info && info->is_object()) {
    if (const auto* found = info->as_object().if_contains("workspaceScope")) scope = *found;
  }
  json::value chat;
  if (context->chat_id) {
    std::string own = *context->chat_id;
    auto found = co_await engine::resolve_chat(link, own);
    if (found) {
      auto spaces_lookup = engine::list_spaces(link);
      auto sessions_lookup = engine::fetch_sessions_snapshot(link);
      auto joined = side_by_side(std::move(spaces_lookup), std::move(sessions_lookup));
      auto lookups = co_await std::move(joined);
      TAKE_STEP(spaces, std::get<0>(lookups));
      TAKE_STEP(sessions, std::get<1>(lookups));
      chat = format_chat_row(*found, *spaces, *sessions, now());
    } else {
      // The agent still learns its own id here, only without the title, status and other fields a
      // full row would carry.
      chat = json::object{{"id", *context->chat_id}};
    }
  }
  json::object out;
  out["chat"] = std::move(chat);
  out["originDeviceId"] =
      context->device_id ? json::value(json::string(*context->device_id)) : json::value();
  out["localDeviceId"] = *local;
  out["workspaceScope"] = std::move(scope);
  out["note"] = context->chat_id
                    ? "Messages you send are attributed to this chat; it cannot message itself."
                    : "Not running inside a chat: messages are sent without attribution.";
  co_return out;
}

asio::awaitable<Reply> list_devices(std::shared_ptr<McpContext> context) {
  auto& link = *context->link;
  auto devices_lookup = engine::list_devices(link);
  auto local_lookup = engine::fetch_local_device_id(link);
  auto joined = side_by_side(std::move(devices_lookup), std::move(local_lookup));
  auto lookups = co_await std::move(joined);
  TAKE_STEP(devices, std::get<0>(lookups));
  TAKE_STEP(local, std::get<1>(lookups));
  json::array rows;
  // The clock is read once, so all rows are judged against the same instant.
  const auto at = now();
  for (const auto& device : *devices) rows.push_back(format_device_row(device, *local, at));
  co_return json::object{{"devices", std::move(rows)}};
}

// The optional device narrows the result after both reads. The device list is needed even without
// that filter, because each project row is formatted from it.
asio::awaitable<Reply> list_projects(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kDeviceArgs, arguments));
  Args args(*record);
  TRY_ARG(device, args.text("device"));
  auto& link = *context->link;
  auto spaces_lookup = engine::list_spaces(link);
  auto devices_lookup = engine::list_devices(link);
  auto joined = side_by_side(std::move(spaces_lookup), std::move(devices_lookup));
  auto lookups = co_await std::move(joined);
  TAKE_STEP(spaces, std::get<0>(lookups));
  TAKE_STEP(devices, std::get<1>(lookups));
  std::optional<std::string> only;
  if (*device) {
    TRY_STEP(id, engine::resolve_device(link, *device));
    only = *id;
  }
  json::array rows;
  for (const auto& space : *spaces) {
    // A space without a deviceId compares unequal to any id, so it shows up only when no device
    // was named.
    if (only && text_of(space, "deviceId") != *only) continue;
    rows.push_back(format_project_row(space, *devices));
  }
  co_return json::object{{"projects", std::move(rows)}};
}

// Applies each filter that was asked for to one list, then counts, sorts and cuts it, in that
// order. Counting before the cut lets the agent see that more chats match than were returned.
asio::awaitable<Reply> list_chats(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kListChatsArgs, arguments));
  Args args(*record);
  TRY_ARG(project, args.text("project"));
  TRY_ARG(device, args.text("device"));
  TRY_ARG(parent, args.text("parent"));
  TRY_ARG(limit, args.unsigned_number("limit"));
  TRY_ARG(archived, args.boolean("include_archived"));
  auto& link = *context->link;
  auto chats_lookup = engine::list_chats(link);
  auto reading = with_spaces_and_sessions(link, std::move(chats_lookup));
  TRY_STEP(reads, std::move(reading));
  auto& [spaces, sessions, chats] = *reads;
  // Only the chats are moved out of the joined reads; spaces and sessions are still needed below
  // to format the rows.
  std::vector<Row> kept = std::move(chats);
  auto keep = [&](auto predicate) {
    std::erase_if(kept, [&](const Row& row) { return !predicate(row); });
  };
  if (*project) {
    // The device goes along with the project reference, and it is also applied as a filter of its
    // own further down.
    TRY_STEP(choice, engine::resolve_project(link, *project, *device));
    const auto id = choice->project ? text_of(*choice->project, "id") : std::nullopt;
    // The check on id matters when the choice carries no project: two absent values compare equal,
    // so without it the chats lacking a spaceId would pass. With it, nothing is kept.
    keep([&](const Row& row) { return id && text_of(row, "spaceId") == id; });
  }
  if (*device) {
    TRY_STEP(id, engine::resolve_device(link, *device));
    keep([&](const Row& row) { return text_of(row, "deviceId") == *id; });
  }
  if (!archived->value_or(false)) {
    keep([](const Row& row) {
      // Only a boolean true hides a chat. A missing flag, or one of another type, leaves it in the
      // list.
      const auto* flag = row.if_contains("archived");
      return !(flag && flag->is_bool() && flag->as_bool());
    });
  }
  if (*parent) {
    // The parent may be given as any reference resolve_chat accepts, whereas the rows hold ids, so
    // it is resolved to its id before comparing.
    TRY_STEP(found, engine::resolve_chat(link, **parent));
    const auto id = text_of(*found, "id");
    keep([&](const Row& row) { return text_of(row, "parentChatId") == id; });
  }
  const auto total = kept.size();
  // By instant, not by text: fractions of a second are written with as few digits as needed.
  auto sort_key = [](const Row& row) {
    // A chat without a readable last message time is placed by its creation time, and one with
    // neither gets the default time value.
    auto at = row_time(row, "lastMessageAt");
    if (!at) at = row_time(row, "createdAt");
    return at.value_or(proto::StatusTime{});
  };
  // Newest first. The sort is stable, so chats with equal times keep the order the engine listed
  // them in.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const Row& a, const Row& b) { return sort_key(a) > sort_key(b); });
  // The smaller of the clamped limit and the rows left: 120 matches with no limit give 50 rows,
  // and 3 matches with a limit of 10 give 3. This also keeps the loop's index within kept.
  const auto count = std::min<std::uint64_t>(clamp_limit(*limit, 50), kept.size());
  json::array rows;
  const auto at = now();
  for (std::size_t i = 0; i < count; ++i)
    rows.push_back(format_chat_row(kept[i], spaces, sessions, at));
  json::object out;
  out["total"] = total;
  out["chats"] = std::move(rows);
  co_return out;
}

// The chat has to be resolved first, since the transcript is watched by its id and host device.
// The three remaining reads are independent and run together.
asio::awaitable<Reply> get_chat(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kChatArgs, arguments));
  Args args(*record);
  TRY_ARG(reference, args.required_text("chat"));
  auto& link = *context->link;
  TRY_STEP(chat, engine::resolve_chat(link, *reference));
  std::string chat_id = text_of(*chat, "id").value_or("");
  std::optional<std::string> host = text_of(*chat, "deviceId");
  auto spaces_lookup = engine::list_spaces(link);
  auto sessions_lookup = engine::fetch_sessions_snapshot(link);
  auto transcript_lookup = transcript::watch_transcript(link, chat_id, host, context->release);
  auto joined = side_by_side(std::move(spaces_lookup), std::move(sessions_lookup),
                             std::move(transcript_lookup));
  auto lookups = co_await std::move(joined);
  TAKE_STEP(spaces, std::get<0>(lookups));
  TAKE_STEP(sessions, std::get<1>(lookups));
  TAKE_STEP(entries, std::get<2>(lookups));
  const auto messages = transcript::fold_transcript(*entries);
  auto row = format_chat_row(*chat, *spaces, *sessions, now());
  row["messageCount"] = messages.size();
  // Relies on format_chat_row having set statusStale to a boolean, as at() and as_bool() don't
  // accept a missing or different value.
  const bool stale = row.at("statusStale").as_bool();
  auto pending = transcript::latest_pending_input(*entries, messages);
  // A question found in the transcript is reported only while the status is current. With a stale
  // status the member is null, even if the transcript still shows an open question.
  row["pendingInput"] = !stale && pending ? json::value(std::move(*pending)) : json::value();
  // Renders the newest message without reasoning but with tool lines, the same defaults read_chat
  // uses. A chat with no messages gets null.
  row["lastMessage"] =
      messages.empty() ? json::value()
                       : json::value(transcript::render_transcript_json(
                             transcript::render_message(*entries, messages.back(), false, true)));
  // Moves the entries away, so it must stay behind the pending input and last message steps, which
  // both read them.
  transcript::release_on(context->release, std::move(*entries));
  co_return row;
}

// Pages backwards from the newest message: offset skips messages at the new end, and limit counts
// back from there. The messages inside the window are still answered oldest first.
asio::awaitable<Reply> read_chat(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kReadChatArgs, arguments));
  Args args(*record);
  TRY_ARG(reference, args.required_text("chat"));
  TRY_ARG(limit, args.unsigned_number("limit"));
  TRY_ARG(offset, args.unsigned_number("offset"));
  TRY_ARG(reasoning, args.boolean("include_reasoning"));
  TRY_ARG(tool_lines, args.boolean("include_tools"));
  auto& link = *context->link;
  TRY_STEP(chat, engine::resolve_chat(link, *reference));
  std::string chat_id = text_of(*chat, "id").value_or("");
  std::optional<std::string> host = text_of(*chat, "deviceId");
  // Every entry is checked, but only the window asked for is built and rendered.
  TRY_STEP(transcript, transcript::watch_transcript_outline(link, chat_id, host, context->release));
  const auto& entries = transcript->entries;
  const auto folded = transcript::fold_transcript(entries);
  const std::uint64_t total = folded.size();
  const std::uint64_t skip = offset->value_or(0);
  // The window is [start, end) over the folded messages. With 100 messages, offset 10 and limit
  // 20, end is 90 and start is 70, so 20 are returned, 70 older remain and 10 newer are skipped.
  // An offset beyond the total sets end to 0 instead of wrapping the unsigned subtraction.
  const std::uint64_t end = skip > total ? 0 : total - skip;
  const std::uint64_t wanted = clamp_limit(*limit, 40);
  // The same guard at the old end: with end at 5 and a limit of 40, start becomes 0 and five
  // messages are returned.
  const std::uint64_t start = wanted > end ? 0 : end - wanted;
  json::array messages;
  for (auto i = start; i < end; ++i) {
    auto view = transcript::render_message(entries, folded[i], reasoning->value_or(false),
                                           tool_lines->value_or(true));
    // Rendering can still fail on an entry of the outline. The whole call then fails, so the agent
    // never gets a window with a silent gap.
    if (!view) co_return std::unexpected(transcript::bad_frame());
    messages.push_back(transcript::render_transcript_json(*view));
  }
  // Looks at the whole folded transcript, not just the window, so an open question is reported
  // even when the agent pages through old messages. The outer value is the failure, the inner one
  // whether there is a question.
  auto pending = transcript::latest_pending_input(entries, folded);
  if (!pending) co_return std::unexpected(transcript::bad_frame());
  // From here on entries must not be used, because it refers into the transcript that is moved
  // away. The messages are already rendered, and folded is read no more.
  transcript::release_on(context->release, std::move(*transcript));
  json::object out;
  out["chatId"] = text_of(*chat, "id").value_or("");
  out["title"] =
      text_of(*chat, "title") ? json::value(json::string(*text_of(*chat, "title"))) : json::value();
  out["total"] = total;
  out["returned"] = end - start;
  // Since end - start, start and total - end add up to total, the agent can work out the next
  // offset: newerSkipped plus returned.
  out["olderRemaining"] = start;
  out["newerSkipped"] = total - end;
  out["pendingInput"] = *pending ? json::value(std::move(**pending)) : json::value();
  out["messages"] = std::move(messages);
  co_return out;
}

asio::awaitable<Reply> list_harnesses(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kDeviceArgs, arguments));
  Args args(*record);
  TRY_ARG(device, args.text("device"));
  auto& link = *context->link;
  TRY_STEP(target, named_device(link, *device));
  TRY_STEP(rows, fetch_harness_catalog(link, *target));
  co_return json::object{{"harnesses", std::move(*rows)}};
}

asio::awaitable<Reply> list_models(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kListModelsArgs, arguments));
  Args args(*record);
  TRY_ARG(harness, args.required_text("harness"));
  TRY_ARG(device, args.text("device"));
  // The harness is parsed before the device is looked up, so a bad name is refused without that
  // lookup.
  const auto kind = parse_harness_argument(*harness);
  if (!kind) co_return std::unexpected(kind.error());
  // The reply repeats the harness by its wire name, taken from the parsed kind and not from the
  // text the agent sent.
  const std::string wire(kind->wire_name());
  auto& link = *context->link;
  TRY_STEP(target, named_device(link, *device));
  TRY_STEP(rows, fetch_model_catalog(link, *target, *kind));
  json::object out;
  out["harness"] = wire;
  out["models"] = std::move(*rows);
  co_return out;
}

// What asking one device for its harnesses gave.
struct MeshProbe {
  // Offline is the starting value and stays for devices that are never asked. Harnesses may hold
  // an empty list, which is also how an online device that takes no agent work is recorded.
  enum class Kind { Offline, Harnesses, Error };
  Kind kind = Kind::Offline;
  json::array harnesses;
  ToolError error;  // why a probe of Kind::Error failed
};

// The limit holds for each probe separately. As mesh runs the probes side by side, several silent
// devices cost one such wait together, not one after another.
constexpr std::chrono::seconds kMeshProbeLimit{8};

// The connected harnesses of one device (mock never among them), within the probe limit.
asio::awaitable<MeshProbe> probe_mesh_device(std::shared_ptr<McpContext> context,
                                             std::optional<std::string> target) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kMeshProbeLimit);
  auto reading = fetch_harness_catalog(*context->link, std::move(target));
  // Whichever side finishes first cancels the other, and the index of the result tells which it
  // was: 0 for the catalog, 1 for the timer.
  auto racing = std::move(reading) || limit.async_wait(asio::use_awaitable);
  auto raced = co_await std::move(racing);
  MeshProbe probe;
  if (raced.index() == 1) {
    probe.kind = MeshProbe::Kind::Error;
    probe.error = "no answer within " + std::to_string(kMeshProbeLimit.count()) + "s";
    co_return probe;
  }
  auto& catalog = std::get<0>(raced);
  // The device lost no race here; the catalog read itself came back with a failure, whose text is
  // kept for the device's row.
  if (!catalog) {
    probe.kind = MeshProbe::Kind::Error;
    probe.error = std::move(catalog.error());
    co_return probe;
  }
  probe.kind = MeshProbe::Kind::Harnesses;
  for (const auto& harness : *catalog) {
    const auto& row = harness.as_object();
    if (flag(row, "connected", false) && text_of(row, "id") != std::optional<std::string>("mock"))
      probe.harnesses.push_back(row.at("id"));
  }
  co_return probe;
}

// Works in three stages: five engine reads together, then one probe per online device that takes
// agent work, then a row per device. The vectors sorted, takes_work and probes share one index, so
// sorted must not be reordered after the sort.
asio::awaitable<Reply> mesh(std::shared_ptr<McpContext> context) {
  auto& link = *context->link;
  auto devices_lookup = engine::list_devices(link);
  auto spaces_lookup = engine::list_spaces(link);
  auto sessions_lookup = engine::fetch_sessions_snapshot(link);
  auto local_lookup = engine::fetch_local_device_id(link);
  auto settings_lookup = fetch_mesh_settings(link);
  auto joined =
      side_by_side(std::move(devices_lookup), std::move(spaces_lookup), std::move(sessions_lookup),
                   std::move(local_lookup), std::move(settings_lookup));
  auto lookups = co_await std::move(joined);
  TAKE_STEP(devices, std::get<0>(lookups));
  TAKE_STEP(spaces, std::get<1>(lookups));
  TAKE_STEP(sessions, std::get<2>(lookups));
  TAKE_STEP(local, std::get<3>(lookups));
  TAKE_STEP(settings, std::get<4>(lookups));
  const bool enabled = settings->agents;
  const auto at = now();

  // Distinct working chats per device.
  std::map<std::string, std::set<std::string>> working;
  // A snapshot that is no array counts as no sessions, which leaves each device with zero working
  // chats.
  if (sessions->is_array()) {
    for (const auto& item : sessions->as_array()) {
      if (!item.is_object()) continue;
      const auto& row = item.as_object();
      // The status is judged at the shared instant. Two working sessions of one chat on the same
      // device add a single entry to the set, so they count once.
      if (proto::status_with_grace(session_activity(row), at) != proto::SessionStatus::Working)
        continue;
      if (auto device = text_of(row, "deviceId"); device)
        working[*device].insert(text_of(row, "chatId").value_or(""));
    }
  }

  // The local device first, then online before offline, then by lower-cased name and by id.
  std::vector<Row> sorted = *devices;
  // Using the fixed instant matters for the sort: if online could change between two comparisons,
  // the ordering would be inconsistent.
  auto online_of = [&](const Row& device) { return is_device_online(device, *local, at); };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) {
    const auto id_a = text_of(a, "id").value_or("");
    const auto id_b = text_of(b, "id").value_or("");
    const auto key = [&](const Row& d, const std::string& id) {
      // False sorts before true, so both flags are phrased as the negative: "not the local device"
      // and "not online" push a device back. The id comes last to give devices of equal name a
      // fixed order.
      return std::make_tuple(id != *local, !online_of(d),
                             util::unicode_lower(text_of(d, "name").value_or("")), id);
    };
    return key(a, id_a) < key(b, id_b);
  });

  std::vector<bool> takes_work(sorted.size(), true);
  for (std::size_t i = 0; i < sorted.size(); ++i)
    takes_work[i] = takes_agent_work(*settings, text_of(sorted[i], "id").value_or(""), *local);

  // Each device's probe, side by side.
  std::vector<MeshProbe> probes(sorted.size());
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, asio::awaitable<void>(), asio::deferred));
  // Deferred operations don't start when they are created, only when the group is awaited. They
  // share one type, which is what lets them sit in a vector and form a group of a size known only
  // at run time.
  std::vector<Op> ops;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto id = text_of(sorted[i], "id").value_or("");
    const bool is_local = id == *local;
    if (!online_of(sorted[i])) continue;  // offline: not asked
    if (!takes_work[i]) {
      // Marked as answered with no harnesses, so that its row says online and carries an empty
      // list instead of an error.
      probes[i].kind = MeshProbe::Kind::Harnesses;  // not asked: takes no agent work
      continue;
    }
    // The lambda captures nothing on purpose: run is destroyed at the end of this iteration,
    // before the coroutine body starts, and captures would go with it. Parameters are moved into
    // the coroutine's own frame and survive.
    auto run = [](std::shared_ptr<McpContext> c, std::optional<std::string> target,
                  MeshProbe* out) -> asio::awaitable<void> {
      auto probing = probe_mesh_device(std::move(c), std::move(target));
      *out = co_await std::move(probing);
    };
    // The local device is asked with no target, any other by its id.
    ops.push_back(asio::co_spawn(
        executor,
        run(context, is_local ? std::nullopt : std::optional<std::string>(id), &probes[i]),
        asio::deferred));
  }
  // There may be nothing to ask, for instance when the online devices take no agent work.
  if (!ops.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // Waits for all probes instead of stopping at the first, and needs no timer of its own because
    // each probe ends itself at the limit. What they found is in probes, so the group's own result
    // is dropped.
    auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)co_await std::move(waited);
  }

  json::array rows;
  std::size_t ready = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Row& device = sorted[i];
    const auto id = text_of(device, "id").value_or("");
    const auto name = text_of(device, "name").value_or("");
    std::size_t same_name = 0;
    // The device counts itself too, so a shared name shows as a count above 1. For "Mac" and "mac"
    // both counts are 2, and both labels get the short id added.
    for (const auto& other : sorted) {
      if (util::ascii_iequals(text_of(other, "name").value_or(""), name)) ++same_name;
    }
    const bool takes = takes_work[i];
    const bool is_local = id == *local;
    json::object row;
    row["id"] = id;
    row["name"] = name;
    row["label"] = same_name > 1 ? name + " (" + engine::short_id(id) + ")" : name;
    row["platform"] = text_of(device, "platform").value_or("");
    row["local"] = is_local;
    // Taken from the probe and not from the clock again. A device whose probe failed counts as
    // online, since only online devices are asked.
    row["online"] = probes[i].kind != MeshProbe::Kind::Offline;
    row["lastSeenAt"] = time_or_null(device, "lastSeenAt");
    row["version"] = text_or_null(text_of(device, "version"));
    const auto busy = working.find(id);
    row["working"] = busy == working.end() ? 0 : static_cast<std::int64_t>(busy->second.size());
    json::array projects;
    for (const auto& space : *spaces) {
      if (text_of(space, "deviceId") != id) continue;
      const auto path = text_of(space, "path").value_or("");
      json::object project;
      project["id"] = text_of(space, "id").value_or("");
      project["name"] = proto::display_name(text_of(space, "name"), path);
      project["path"] = path;
      project["git"] = flag(space, "gitDetected", false);
      projects.push_back(std::move(project));
    }
    row["projects"] = std::move(projects);
    row["takesAgentWork"] = takes;
    // A row has harnesses or an error, never both, and an offline device has neither. Moving the
    // list out is fine because each probe is read for one row only.
    if (probes[i].kind == MeshProbe::Kind::Harnesses) {
      row["harnesses"] = std::move(probes[i].harnesses);
      // Counts the other devices that could be given work now. The local one is left out, as the
      // note speaks of handing work elsewhere.
      if (!is_local && takes) ++ready;
    } else if (probes[i].kind == MeshProbe::Kind::Error) {
      row["error"] = probes[i].error.text();
    }
    rows.push_back(std::move(row));
  }
  json::object out;
  out["localDeviceId"] = *local;
  out["enabled"] = enabled;
  out["devices"] = std::move(rows);
  // The switched-off case is tested first and wins even when other devices are ready. The next
  // text is for mesh being on with no device to use, and the last explains how to hand work over.
  out["note"] =
      !enabled ? "Mesh is off: the person doesn't let agents start chats on their other devices "
                 "(Settings → Devices → Mesh). Do the work on this device."
      : ready == 0
          ? "No other device can take work right now: sign in to Rovedizi on another machine, or "
            "start its app."
          : "Pass a device id to create_chat or create_chats (with a project on that device, or "
            "none). The child sees only that machine's files: put what it needs in the prompt, "
            "and have it push a branch or reply with its results.";
  co_return out;
}

// Compares whole names with case, so a prefix, a trailing space or another capitalisation is no
// match.
bool names_one_of(const std::vector<catalogue::ToolText>& entries, std::string_view name) {
  return std::ranges::any_of(entries, [name](const auto& entry) { return entry.name == name; });
}

bool is_automation_tool(std::string_view name) {
  return names_one_of(catalogue::automation_tool_entries(), name);
}

// A group holds exactly its tools' names: "design_foo" is no design tool but an unknown one.
bool is_design_tool(std::string_view name) {
  return names_one_of(catalogue::design_tool_entries(), name);
}

bool is_simulator_tool(std::string_view name) {
  return names_one_of(catalogue::simulator_tool_entries(), name);
}

// The record a tool reads its arguments into; none for the tools of other readers.
const Record* record_of(std::string_view name) {
  using namespace records;
  // Maps a tool to the record that refused_arguments checks. A tool missing here gets no check of
  // repeated keys in call_tool, so a new tool that reads a record needs a row as well as its
  // branch below.
  static const std::pair<std::string_view, const Record*> table[] = {
      {"list_projects", &kDeviceArgs},
      {"list_harnesses", &kDeviceArgs},
      {"list_models", &kListModelsArgs},
      {"list_chats", &kListChatsArgs},
      {"get_chat", &kChatArgs},
      {"interrupt_chat", &kChatArgs},
      {"read_chat", &kReadChatArgs},
      {"create_chat", &kCreateChatArgs},
      {"create_chats", &kBatchArgs},
      {"send_messages", &kBatchArgs},
      {"send_message", &kSendArgs},
      {"wait_for_turn", &kWaitArgs},
      {"respond_to_input", &kRespondArgs},
      {"archive_chat", &kArchiveArgs},
      {"show_visual", &kShowVisualArgs}};
  for (const auto& [tool, record] : table)
    if (tool == name) return record;
  return nullptr;
}

}  // namespace

std::optional<ToolError> refused_arguments(std::string_view name, const json::value& arguments,
                                           std::span<const std::string> repeated) {
  const Record* record = record_of(name);
  if (!record) return std::nullopt;
  // Only the failure is of interest and the values read are dropped. A tool that then runs reads
  // its arguments again for itself.
  auto read = read_record(*record, arguments, repeated);
  if (read) return std::nullopt;
  return ToolError("invalid arguments", util::KeptError(std::move(read.error())));
}

asio::awaitable<Reply> call_tool(std::shared_ptr<McpContext> context, std::string name,
                                 json::value arguments, std::vector<std::string> repeated) {
  // A member sent twice is refused here: the tool's own read sees the parsed object only.
  if (!repeated.empty()) {
    // Borrows the arguments without moving them, as the matching branch still needs them. A name
    // without a record isn't refused at this point and goes on to the chain.
    if (auto refused = refused_arguments(name, arguments, repeated))
      co_return std::unexpected(std::move(*refused));
  }
  // Every branch returns, so the arguments are moved at most once. whoami, list_devices, mesh and
  // list_pull_requests don't receive them at all, and whatever was sent along is ignored.
  if (name == "whoami") co_return co_await whoami(context);
  if (name == "list_devices") co_return co_await list_devices(context);
  if (name == "list_projects") co_return co_await list_projects(context, std::move(arguments));
  if (name == "list_harnesses") co_return co_await list_harnesses(context, std::move(arguments));
  if (name == "list_models") co_return co_await list_models(context, std::move(arguments));
  if (name == "list_chats") co_return co_await list_chats(context, std::move(arguments));
  if (name == "get_chat") co_return co_await get_chat(context, std::move(arguments));
  if (name == "read_chat") co_return co_await read_chat(context, std::move(arguments));
  if (name == "mesh") co_return co_await mesh(context);
  if (name == "create_chat") co_return co_await create_chat_tool(context, std::move(arguments));
  if (name == "create_chats") co_return co_await create_chats_tool(context, std::move(arguments));
  if (name == "send_message") co_return co_await send_message_tool(context, std::move(arguments));
  if (name == "send_messages") co_return co_await send_messages_tool(context, std::move(arguments));
  if (name == "wait_for_turn") co_return co_await wait_for_turn_tool(context, std::move(arguments));
  if (name == "interrupt_chat")
    co_return co_await interrupt_chat_tool(context, std::move(arguments));
  if (name == "respond_to_input")
    co_return co_await respond_to_input_tool(context, std::move(arguments));
  if (name == "archive_chat") co_return co_await archive_chat_tool(context, std::move(arguments));
  // From here on some branches match a whole group. The name is passed along so that the group's
  // function can tell which of its tools is meant.
  if (catalogue::is_html_tool(name))
    co_return co_await call_page_tool(context, name, std::move(arguments));
  if (name == "show_visual") co_return co_await show_visual_tool(context, std::move(arguments));
  if (is_computer_tool(name))
    co_return co_await call_computer_tool(context, name, std::move(arguments));
  if (is_design_tool(name))
    co_return co_await call_design_tool_by_name(context, name, std::move(arguments));
  if (is_simulator_tool(name))
    co_return co_await call_simulator_tool(context, name, std::move(arguments));
  if (is_automation_tool(name))
    co_return co_await call_automation_tool(context, name, std::move(arguments));
  if (name == "list_pull_requests") co_return co_await list_pull_requests_tool(context);
  // Both names share one function, and the last argument is true for linking and false for
  // unlinking.
  if (name == "link_pull_request" || name == "unlink_pull_request")
    co_return co_await change_pull_request_tool(context, std::move(arguments),
                                                name == "link_pull_request");
  // Reached for a name no branch knows, including near misses such as another case. Nothing has
  // been sent to the engine by then.
  co_return std::unexpected(ToolError("unknown tool: " + name));
}

}  // namespace rovedizi::mcp::tools
