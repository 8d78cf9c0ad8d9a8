/*
 * Builds and sends the requests of a run to its opencode server and reads the replies, with
 * `detect_api` choosing between two sets of routes and bodies. `send_prompt` picks command or
 * prompt and leaves the posting to a spawned task, whose result comes back later through the sink
 * rather than the return value. Permission and question asks wait on the user or a withdrawal,
 * then post through `post_with_deadline`, which repeats only failures that may pass. Coroutines
 * take most of their arguments by value, because a spawned one outlives its caller. A wait raced
 * against a timer with `||` gives index 0 for the request and 1 for the timer.
 */
#include "harness/opencode/requests.h"

#include <algorithm>
#include <mutex>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/opencode/events_v2.h"
#include "proto/chat_mentions.h"
#include "proto/invocation.h"
#include "proto/invocation_text.h"
#include "util/ascii.h"
#include "util/file_name.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::opencode {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

// Ids sort by creation time: the high 36 bits of the number hold the milliseconds and the low 12 a
// counter. With ms = 1 and count = 1 the number is 4097, written "000000001001". The whole id has
// 4 + 12 + 14 = 30 characters.
std::string new_message_id() {
  static std::mutex mutex;
  static std::uint64_t last = 0, counter = 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t ms = now.count() < 0
                         ? 0
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::uint64_t count = 0;
  {
    // The comparison and the update must happen under one lock, or two threads in the same
    // millisecond could take the same count. The count is copied out, so the formatting below runs
    // unlocked.
    std::lock_guard lock(mutex);
    if (ms == last) {
      count = ++counter;
    } else {
      // A new millisecond starts again at 1, so the counter stays within its 12 bits for up to
      // 4095 ids per millisecond; one more would carry into the time part.
      last = ms;
      counter = 1;
      count = 1;
    }
  }
  // The mask keeps the number to 48 bits, which is what 12 hex digits and the 13-byte buffer hold.
  // The time part therefore wraps after 2^36 ms, about 795 days, and order holds only within one
  // such span.
  std::uint64_t number = (ms * 4096 + count) & ((std::uint64_t{1} << 48) - 1);
  char hex[13];
  std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(number));
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The bytes of a fresh random UUID, its version and variant bits included.
  const auto bytes = util::new_uuid_bytes();
  std::string id = "msg_" + std::string(hex);
  // Each byte is reduced to an index below 62, for example 200 % 62 = 14, which is 'E'. These
  // characters keep ids from separate processes apart, since the counter is known to one process
  // only.
  for (int i = 0; i < 14; ++i) id += kAlphabet[bytes[i] % 62];
  return id;
}

std::string file_name(std::string_view path) {
  return util::utf8_lossy(util::last_named_component(path));
}

// Judges by the last extension alone, ignoring case: "photo.JPG" gives image/jpeg. The contents of
// the file are not read.
std::string media_type(std::string_view path) {
  std::string name = file_name(path);
  auto dot = name.rfind('.');
  // A name without a dot, or with its only dot in front as in ".png", has no extension and gets
  // the general type. Only the last path component is searched, so a dot in a directory name does
  // not count.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = util::ascii_lower(name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

namespace {

std::string percent_path(std::string_view text) {
  return encode_directory(text);
}

// Takes a network path without its leading backslashes. `server\share\a.txt` splits into the host
// "server" and the tail "share/a.txt"; only the tail is encoded, as the host belongs to the URL's
// authority.
std::string unc(std::string_view rest) {
  std::string s(rest);
  std::replace(s.begin(), s.end(), '\\', '/');
  auto slash = s.find('/');
  std::string host = s.substr(0, slash);
  std::string tail = slash == std::string::npos ? "" : s.substr(slash + 1);
  return "file://" + host + "/" + percent_path(tail);
}

}  // namespace

// The prefixes are tested from the most specific to the least. `\\?\UNC\server\share` also starts
// with two backslashes, so testing the plain network form first would need the same exclusion that
// `\\?\C:\x` has.
std::string file_url(std::string_view path) {
  if (path.starts_with("\\\\?\\UNC\\")) return unc(path.substr(8));
  if (path.starts_with("\\\\") && !path.substr(2).starts_with("?\\")) return unc(path.substr(2));
  // The long-path prefix is dropped so that `\\?\C:\x` goes on as `C:\x` and meets the drive test
  // below.
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  // A drive letter counts only when the path ends after the colon or a separator follows. The size
  // test comes before `path[2]` is read, so "C:" alone stays in bounds.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path.size() == 2 || path[2] == '\\' || path[2] == '/')) {
    std::string rest(path.substr(2));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return "file:///" + std::string(1, path[0]) + ":" + percent_path(rest);
  }
  // The added slash keeps the host part of the URL empty; without it the first path component
  // would be read as a host.
  return std::string("file://") + (path.starts_with('/') ? "" : "/") + percent_path(path);
}

// The text is the first part even when files follow, and the files keep their given order. The
// model and the variant are separate: either key is left out when it is not set.
json::object v1_prompt_body(const std::string& text, const std::vector<std::string>& files,
                            const std::string& message_id, const ModelSelection& model) {
  json::array parts{json::object{{"type", "text"}, {"text", text}}};
  for (const auto& f : files) {
    parts.push_back(json::object{{"type", "file"},
                                 {"mime", media_type(f)},
                                 {"filename", file_name(f)},
                                 {"url", file_url(f)}});
  }
  json::object body{{"messageID", message_id}, {"parts", std::move(parts)}};
  if (model.model) {
    body["model"] =
        json::object{{"providerID", model.model->first}, {"modelID", model.model->second}};
  }
  if (model.variant) body["variant"] = *model.variant;
  return body;
}

// Carries text, files and id only; this body has no model key, so a model choice does not travel
// with a prompt on this generation.
json::object v2_prompt_body(const std::string& text, const std::vector<std::string>& files,
                            const std::optional<std::string>& message_id) {
  json::array list;
  for (const auto& f : files)
    list.push_back(json::object{{"uri", file_url(f)}, {"name", file_name(f)}});
  json::object body{{"text", text}, {"files", std::move(list)}};
  if (message_id) body["id"] = *message_id;
  return body;
}

// Three shapes for a command "review" with the arguments "x": command and arguments on V1, name
// and text from 2.0.4 on, command and text on other V2 servers. Sending and the version test meet
// only here, so a new shape needs no change in `send_prompt`.
json::object command_body(ApiGeneration generation, const std::optional<ServerVersion>& version,
                          const std::string& name, const std::string& arguments) {
  if (generation == ApiGeneration::V1)
    return json::object{{"command", name}, {"arguments", arguments}};
  if (at_least_2_0_4(version)) return json::object{{"name", name}, {"text", arguments}};
  return json::object{{"command", name}, {"text", arguments}};
}

// Both texts must agree. The expanded one shows that a slash command leads, and the written one
// shows that it came from a link; a slash command typed by hand has no link and gives false.
bool prompt_starts_with_command(std::string_view prompt, std::string_view expanded) {
  if (!proto::invocation::parse_leading_command(expanded)) return false;
  for (const auto& link : proto::invocation::find_invocation_links(prompt)) {
    std::string_view before = prompt.substr(0, link.range.start);
    // A link counts as leading when nothing but blanks and line breaks stands before it, so "  "
    // and a link passes while "see " and a link is skipped.
    if (!util::is_blank(before, util::WhiteSpace::BlanksAndLineBreaks)) continue;
    if (std::holds_alternative<proto::Invocation::Command>(link.invocation.value)) return true;
    // `std::get` throws on any alternative but Skill, so a further kind of invocation would need
    // its own branch before this line. A skill counts only when it carries a command belonging to
    // OpenCode.
    const auto& skill = std::get<proto::Invocation::Skill>(link.invocation.value);
    if (skill.command && skill.command->harness == HarnessKind::Opencode) return true;
  }
  return false;
}

std::string to_string(const RequestFailure& failure) {
  // One overload for each alternative of `cause`. `std::visit` does not compile when one is
  // missing, so a new cause has to be given its text here.
  struct Text {
    std::string operator()(const HttpRefusal& refusal) const { return to_string(refusal); }
    std::string operator()(const RequestFailure::NoAnswer& none) const {
      return "opencode POST " + none.route + ": no answer within " +
             std::to_string(none.limit.count()) + "s";
    }
    std::string operator()(const HarnessError& error) const { return error.to_string(); }
    std::string operator()(RequestFailure::Cancelled) const { return "prompt delivery cancelled"; }
  };
  return std::visit(Text{}, failure.cause);
}

std::string to_string(const RequestOutcome& outcome) {
  std::string failure = outcome.failure ? to_string(*outcome.failure) : std::string();
  switch (outcome.kind) {
    case RequestOutcome::Kind::ApprovalFailed:
      return "Could not approve an opencode permission request, so the agent cannot continue: " +
             failure;
    case RequestOutcome::Kind::AnswerFailed:
      return "Could not deliver the answer to opencode, so the agent cannot continue: " + failure;
    case RequestOutcome::Kind::CommandFailed:
      // A command the server never answered reads "opencode POST <route>: <transport text>",
      // without the protocol error's own prefix.
      if (const auto* error =
              outcome.failure ? std::get_if<HarnessError>(&outcome.failure->cause) : nullptr) {
        if (const auto* protocol = error->as<HarnessError::Protocol>()) return protocol->text();
      }
      break;
    // These kinds use the failure's own text. Delivered normally has no failure and so gives an
    // empty string.
    case RequestOutcome::Kind::Delivered:
    case RequestOutcome::Kind::PromptFailed:
      break;
  }
  return failure;
}

namespace {

// The failure of a POST that did not answer 2xx.
RequestFailure post_failure(const std::string& route, HarnessResult<HttpAnswer> answer) {
  // Call this only after a 2xx status has been ruled out, since any answer that did arrive is
  // turned into a refusal.
  if (!answer) return RequestFailure{std::move(answer.error())};
  return RequestFailure{HttpRefusal::post(route, answer->status, answer->body)};
}

// The session id is encoded here but the tail is appended as it stands, so a caller that puts an
// id in the tail must encode it first, as `received` does with the message id.
std::string session_route(ApiGeneration generation, const std::string& session,
                          std::string_view tail) {
  return std::string(generation == ApiGeneration::V2 ? "/api/session/" : "/session/") +
         path_id(session) + std::string(tail);
}

// Finds out whether an earlier POST reached the server although its answer was lost. A busy
// session is enough for yes; otherwise the message is fetched by its id. The two lookups have 5
// seconds each, and any failure or timeout counts as no.
asio::awaitable<bool> received(OpencodeClient client, std::string session, std::string message,
                               std::optional<std::string> directory) {
  auto executor = co_await asio::this_coro::executor;
  {
    asio::steady_timer limit(executor, std::chrono::seconds(5));
    auto status = co_await (session_status(client, session, directory) ||
                            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Three separate conditions: the request beat the timer, it succeeded, and it said busy.
    // Without the second, reading the value of a failed result would be undefined.
    if (status.index() == 0 && std::get<0>(status) && *std::get<0>(status)) co_return true;
  }
  auto generation = co_await detect_api(client);
  asio::steady_timer limit(executor, std::chrono::seconds(5));
  auto route = session_route(generation, session, "/message/" + path_id(message));
  auto answer = co_await (get_json(client, route, directory) ||
                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The index must be tested first, because `std::get<0>` throws when the timer won.
  if (answer.index() != 0 || !std::get<0>(answer)) co_return false;
  const auto& value = *std::get<0>(answer);
  boost::system::error_code ec;
  // The id may stand at any of these three depths. With an error code passed in, a missing path
  // gives null instead of an exception. Comparing the id as well means that some other object in
  // the answer is not taken for the prompt.
  for (const char* pointer : {"/info/id", "/data/id", "/id"}) {
    const auto* found = value.find_pointer(pointer, ec);
    if (found && found->is_string() && found->get_string() == message) co_return true;
  }
  co_return false;
}

// Posts at most twice and reports once, or not at all when the turn was cancelled. Both posts
// carry the same message id, which is what lets `received` recognise the prompt between them.
asio::awaitable<void> deliver_prompt(OpencodeClient client, std::string route, json::value body,
                                     std::string session, std::string message,
                                     std::optional<std::string> directory,
                                     std::shared_ptr<bool> cancelled, OutcomeSink sink,
                                     std::uint64_t generation) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<RequestFailure> last_error;
  // Empty means undecided, which happens when a POST got no answer or one outside 2xx and 4xx.
  // True and false are final and end the loop.
  std::optional<bool> delivered;
  for (int attempt = 0; attempt < 2 && !delivered; ++attempt) {
    if (attempt > 0) {
      // Only the second attempt gets here, so the pause is 500 ms.
      asio::steady_timer pause(executor, std::chrono::milliseconds(500 * attempt));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (*cancelled) {
        last_error = RequestFailure{RequestFailure::Cancelled{}};
        delivered = false;
        break;
      }
      // Asked before posting again: if the first POST did arrive, a second would give the server
      // the same prompt twice.
      if (co_await received(client, session, message, directory)) {
        delivered = true;
        break;
      }
      // The lookup above can take several seconds, so the flag is read again before anything more
      // is sent.
      if (*cancelled) {
        last_error = RequestFailure{RequestFailure::Cancelled{}};
        delivered = false;
        break;
      }
    }
    // The body is passed without a move because the second attempt needs it too.
    auto answer = co_await post_json(client, route, body, directory);
    if (answer && answer->status >= 200 && answer->status <= 299) {
      delivered = true;
    } else if (answer && answer->status >= 400 && answer->status <= 499) {
      // A 4xx means the server read the prompt and refused it, so posting the same body again
      // would not help.
      last_error = post_failure(route, std::move(answer));
      delivered = false;
    } else {
      last_error = post_failure(route, std::move(answer));
      spdlog::warn("opencode: prompt POST failed: {} (attempt={})", to_string(*last_error),
                   attempt);
    }
  }
  // Reached undecided after two unclear attempts. The second may still have arrived, so the server
  // is asked once more, and `delivered` has a value from here on.
  if (!delivered) delivered = co_await received(client, session, message, directory);
  // Checked after every wait, so a cancel during the last POST or lookup also keeps the sink
  // silent.
  if (*cancelled) co_return;
  if (*delivered) {
    sink(RequestOutcome{RequestOutcome::Kind::Delivered, std::nullopt, generation});
  } else {
    sink(RequestOutcome{RequestOutcome::Kind::PromptFailed, std::move(last_error), generation});
  }
}

// Posts once, without a retry: a command body has no message id by which an earlier arrival could
// be looked up. Success is silent, so the sink hears of a command only when it failed.
asio::awaitable<void> post_command(OpencodeClient client, std::string route, json::value body,
                                   std::optional<std::string> directory, OutcomeSink sink,
                                   std::uint64_t generation) {
  auto answer = co_await post_json(client, route, std::move(body), directory, std::nullopt);
  if (answer && answer->status >= 200 && answer->status <= 299) co_return;
  sink(RequestOutcome{RequestOutcome::Kind::CommandFailed, post_failure(route, std::move(answer)),
                      generation});
}

}  // namespace

// The returned value says which way the text went, not that it arrived; delivery runs on in
// `tasks`. A slash command missing from `commands` is sent as ordinary prompt text unless the user
// had selected it, which makes it an error.
asio::awaitable<HarnessResult<bool>> send_prompt(PromptInput input, util::TaskTracker& tasks,
                                                 OutcomeSink sink) {
  // This is the API generation. `input.generation` is a different thing, a number handed back
  // unchanged in each outcome.
  auto generation = co_await detect_api(input.client);
  auto command = proto::invocation::parse_leading_command(input.text);
  bool known = false;
  if (command) {
    for (const auto& c : input.commands) known = known || c.name == command->name;
  }
  if (command && known) {
    // Refused before anything is spawned, because `command_body` has no place for files and they
    // would be lost without notice.
    if (!input.attachments.empty()) {
      co_return std::unexpected(HarnessError::protocol(
          "OpenCode commands cannot include attachments; send them in a separate prompt"));
    }
    auto body = command_body(generation, input.client.version(), std::string(command->name),
                             std::string(command->args));
    tasks.spawn(post_command(input.client, session_route(generation, input.session_id, "/command"),
                             std::move(body), input.directory, sink, input.generation),
                "opencode command");
    co_return false;
  }
  // Getting here means no offered command matched. A selected command must not turn into prompt
  // text, so the call ends with an error, which names the command if the text still holds one.
  if (input.command_selected) {
    co_return std::unexpected(HarnessError::protocol(
        command
            ? "The selected OpenCode command /" + std::string(command->name) +
                  " is no longer available in this project"
            : std::string("The selected OpenCode command is no longer available in this project")));
  }
  // Made once, outside the delivery task, so that the body and the later lookup share the same id.
  auto message = new_message_id();
  json::value body;
  std::string route;
  if (generation == ApiGeneration::V2) {
    body = v2_prompt_body(input.text, input.attachments, message);
    route = session_route(generation, input.session_id, "/prompt");
  } else {
    body = v1_prompt_body(input.text, input.attachments, message, input.model);
    route = session_route(generation, input.session_id, "/prompt_async");
  }
  // `cancelled` is a shared pointer, so a flag set after this call has returned is still seen by
  // the running task.
  tasks.spawn(deliver_prompt(input.client, route, std::move(body), input.session_id, message,
                             input.directory, input.cancelled, sink, input.generation),
              "opencode prompt");
  co_return true;
}

// Reads a map from session id to state. For "s1", an entry {"type":"idle"} gives false, while any
// other type, an object without a type, or an entry that is no object gives true. An answer that
// is no map gives false.
bool busy_in(const json::value& answer, const std::string& session_id) {
  const auto* map = unwrap_data(answer).if_object();
  if (!map) return false;
  auto it = map->find(session_id);
  if (it == map->end()) return false;
  const auto* entry = it->value().if_object();
  if (!entry) return true;
  const auto* type = entry->if_contains("type");
  return !(type && type->is_string() && type->get_string() == "idle");
}

// The two routes differ but `busy_in` reads both answers. An error is passed on rather than read
// as idle, so callers can tell "not busy" from "unknown".
asio::awaitable<HarnessResult<bool>> session_status(OpencodeClient client, std::string session_id,
                                                    std::optional<std::string> directory) {
  auto generation = co_await detect_api(client);
  auto answer = co_await get_json(
      client, generation == ApiGeneration::V2 ? "/api/session/active" : "/session/status",
      directory);
  if (!answer) co_return std::unexpected(answer.error());
  co_return busy_in(*answer, session_id);
}

asio::awaitable<HarnessResult<json::value>> abort_session(OpencodeClient client,
                                                          std::string session_id,
                                                          std::optional<std::string> directory) {
  auto generation = co_await detect_api(client);
  auto route = session_route(generation, session_id,
                             generation == ApiGeneration::V2 ? "/interrupt" : "/abort");
  co_return co_await post_for_json(client, route, json::value(nullptr), directory);
}

// The timer starts before `abort_session` looks up the API generation, so the limit covers that
// step too. False does not prove the session still runs: the server may have acted while its
// answer was late.
asio::awaitable<bool> abort_within(OpencodeClient client, std::string session_id,
                                   std::optional<std::string> directory,
                                   std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (abort_session(client, session_id, directory) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

namespace {

// Drops the result, so one child's failed abort neither stops the others nor reaches the caller.
asio::awaitable<void> abort_quietly(OpencodeClient client, std::string session_id,
                                    std::optional<std::string> directory) {
  auto aborting = abort_session(std::move(client), std::move(session_id), std::move(directory));
  (void)co_await std::move(aborting);
}

}  // namespace

// Aborts the children only; `session_id` serves to list them and the parent has to be aborted
// separately.
asio::awaitable<void> abort_with_children(OpencodeClient client, std::string session_id,
                                          std::vector<std::string> children,
                                          std::optional<std::string> directory) {
  auto executor = co_await asio::this_coro::executor;
  // One deadline for the whole call: if listing takes 4 seconds, about 11 remain for the aborts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto generation = co_await detect_api(client);
  if (generation == ApiGeneration::V1) {
    asio::steady_timer limit(executor, deadline);
    auto children_route = session_route(generation, session_id, "/children");
    auto listed = co_await (get_json(client, children_route, directory) ||
                            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The listing has used up the deadline, so no time is left to send aborts.
    if (listed.index() == 1) {
      spdlog::warn("opencode: aborting subagent sessions timed out");
      co_return;
    }
    // A failed listing is not fatal; the children passed in are still aborted.
    if (std::get<0>(listed)) {
      if (const auto* array = std::get<0>(listed)->if_array()) {
        for (const auto& entry : *array) {
          const auto* o = entry.if_object();
          if (!o) continue;
          if (const auto* id = o->if_contains("id"); id && id->is_string())
            children.emplace_back(id->get_string());
        }
      }
    }
  }
  // The server may list children the caller already named. `std::unique` removes only neighbouring
  // repeats, so without the sort a child could be aborted twice.
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  // All at once: one slow session must not hold the others' interruption back.
  util::TaskTracker aborts(executor);
  for (const auto& child : children)
    aborts.spawn(abort_quietly(client, child, directory), "opencode subagent abort");
  auto waiting = aborts.wait_for(deadline - std::chrono::steady_clock::now());
  bool ended = co_await std::move(waiting);
  if (!ended) spdlog::warn("opencode: aborting subagent sessions timed out");
}

// The attempts are alternative routes for one request, tried in order, and the first 2xx ends the
// call. An empty result means success or nothing left to answer. With two routes that never answer
// it takes 3 × 2 × 10 + 1 + 2 = 63 seconds.
asio::awaitable<std::optional<RequestFailure>> post_with_deadline(
    OpencodeClient client, std::vector<PostAttempt> attempts,
    std::optional<std::string> directory) {
  auto executor = co_await asio::this_coro::executor;
  constexpr std::chrono::seconds kAttemptLimit(10);
  std::optional<RequestFailure> last;
  for (int pass = 0; pass < 3; ++pass) {
    if (pass > 0) {
      asio::steady_timer pause(executor, std::chrono::seconds(pass));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Both are reset for each pass, so the decision after the inner loop rests on that pass alone.
    std::size_t not_found = 0;
    bool retry = false;
    for (const auto& attempt : attempts) {
      asio::steady_timer limit(executor, kAttemptLimit);
      auto answer = co_await (post_json(client, attempt.route, attempt.body, directory) ||
                              limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (answer.index() == 1) {
        retry = true;
        last = RequestFailure{RequestFailure::NoAnswer{attempt.route, kAttemptLimit}};
        continue;
      }
      auto& result = std::get<0>(answer);
      if (!result) {
        retry = true;
        last = RequestFailure{std::move(result.error())};
        continue;
      }
      if (result->status >= 200 && result->status <= 299) co_return std::nullopt;
      if (result->status == 404) ++not_found;
      // A 4xx is a final refusal and asks for no further pass; a 5xx or another odd status does.
      if (result->status < 400 || result->status > 499) retry = true;
      last = RequestFailure{HttpRefusal::post(attempt.route, result->status, result->body)};
    }
    // Each route answering 404 means the request no longer exists, so there is nothing to report.
    // Answers of 404 and 409 do not match this: with no retry wanted, the loop ends after one pass
    // and the 409 is returned.
    if (not_found == attempts.size()) co_return std::nullopt;
    if (!retry) break;
  }
  co_return last;
}

// V2 has one route, whose key depends on the version. V1 gets two, with the reply under "reply" or
// "response"; `post_with_deadline` takes whichever accepts it, so their order is the order of
// preference.
std::vector<PostAttempt> permission_attempts(ApiGeneration generation,
                                             const std::optional<ServerVersion>& version,
                                             const std::string& session_id,
                                             const std::string& request_id,
                                             const std::string& reply) {
  if (generation == ApiGeneration::V2) {
    std::string key = at_least_2_0_4(version) ? "decision" : "reply";
    return {PostAttempt{
        "/api/session/" + path_id(session_id) + "/permission/" + path_id(request_id) + "/reply",
        json::object{{key, reply}}}};
  }
  return {
      PostAttempt{"/permission/" + path_id(request_id) + "/reply", json::object{{"reply", reply}}},
      PostAttempt{"/session/" + path_id(session_id) + "/permissions/" + path_id(request_id),
                  json::object{{"response", reply}}}};
}

// Answers are matched to questions by id, so their own order does not matter. V2 keys them by
// `q.key`, while V1 goes by position alone.
PostAttempt question_attempt(ApiGeneration generation, const std::string& session_id,
                             const std::string& request_id,
                             const std::vector<FormQuestion>& questions,
                             const std::vector<UserInputAnswer>& answers) {
  auto labels_for = [&](const FormQuestion& q) {
    for (const auto& a : answers) {
      if (a.question_id == q.question.id) return a.labels;
    }
    // A question without an answer gets no labels instead of being skipped.
    return std::vector<std::string>();
  };
  if (generation == ApiGeneration::V2) {
    json::object answer;
    for (const auto& q : questions) {
      auto labels = labels_for(q);
      if (q.question.multi_select) {
        json::array list;
        for (auto& l : labels) list.emplace_back(l);
        answer[q.key] = std::move(list);
      } else {
        // A single-choice question takes the first label only, and an empty string when there is
        // none.
        answer[q.key] = labels.empty() ? std::string() : labels.front();
      }
    }
    return {"/api/session/" + path_id(session_id) + "/form/" + path_id(request_id) + "/reply",
            json::object{{"answer", std::move(answer)}}};
  }
  json::array all;
  for (const auto& q : questions) {
    json::array list;
    for (auto& l : labels_for(q)) list.emplace_back(l);
    // An empty list is pushed too, to keep the positions right: with "x" for the first question
    // and nothing for the second, the result is [["x"],[]].
    all.push_back(std::move(list));
  }
  return {"/question/" + path_id(request_id) + "/reply", json::object{{"answers", std::move(all)}}};
}

namespace {

// A failure is only logged and looks like an empty list, so one failing route does not stop the
// rest of the sweep.
asio::awaitable<std::vector<json::value>> sweep_list(OpencodeClient client, std::string route,
                                                     std::optional<std::string> directory) {
  auto answer = co_await get_json(client, route, directory);
  if (!answer) {
    spdlog::debug("opencode: pending request sweep: {}", answer.error().to_string());
    co_return std::vector<json::value>{};
  }
  const auto* array = answer->if_array();
  if (!array) co_return std::vector<json::value>{};
  co_return std::vector<json::value>(array->begin(), array->end());
}

// Wraps a listed entry in the type and properties form of an event, so it can be handled like one
// that was streamed.
json::value request_event(std::string_view kind, json::value element) {
  return json::object{{"type", kind}, {"properties", std::move(element)}};
}

}  // namespace

asio::awaitable<std::vector<json::value>> fetch_pending_requests(
    OpencodeClient client, std::optional<std::string> directory,
    std::vector<std::string> sessions) {
  std::vector<json::value> out;
  auto generation = co_await detect_api(client);
  // V1 has one list per kind instead of one per session, so `sessions` is not used here and the
  // entries are not narrowed to it.
  if (generation == ApiGeneration::V1) {
    std::string permissions = "/permission";
    for (auto& e : co_await sweep_list(client, permissions, directory)) {
      out.push_back(request_event("permission.asked", std::move(e)));
    }
    std::string questions = "/question";
    for (auto& e : co_await sweep_list(client, questions, directory)) {
      out.push_back(request_event("question.asked", std::move(e)));
    }
    co_return out;
  }
  for (const auto& s : sessions) {
    std::string permissions = "/api/session/" + path_id(s) + "/permission";
    for (auto& e : co_await sweep_list(client, permissions, directory)) {
      out.push_back(request_event("permission.asked", std::move(e)));
    }
    std::string forms = "/api/session/" + path_id(s) + "/form";
    for (auto& e : co_await sweep_list(client, forms, directory)) {
      // A form that cannot be turned into a question event is left out.
      if (auto q = form_to_question_event(e)) out.push_back(std::move(*q));
    }
  }
  co_return out;
}

// With permission "bash", patterns "git *" and "ls", and no command, the text is "Allow OpenCode
// to use bash: git *, ls?". With no usable property it is "Allow OpenCode to use a tool?".
std::string permission_text(const json::object& properties) {
  auto text = [](const json::value* v) {
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string permission = text(properties.if_contains("permission"));
  if (permission.empty()) permission = text(properties.if_contains("type"));
  std::string detail;
  if (const auto* patterns = properties.if_contains("patterns"); patterns && patterns->is_array()) {
    for (const auto& p : patterns->get_array()) {
      if (!p.is_string()) continue;
      if (!detail.empty()) detail += ", ";
      detail += p.get_string();
    }
  }
  if (const auto* metadata = properties.if_contains("metadata");
      metadata && metadata->is_object()) {
    auto command = text(metadata->get_object().if_contains("command"));
    // The command replaces the patterns instead of joining them, as it shows exactly what would
    // run; an empty one leaves the patterns in place.
    if (!command.empty()) detail = command;
  }
  std::string out =
      "Allow OpenCode to use " + (permission.empty() ? std::string("a tool") : permission);
  if (!detail.empty()) out += ": " + detail;
  return out + "?";
}

namespace {

// An empty result means the user gave no answer, because there is no bridge or the ask was
// withdrawn before or during the wait. Callers treat it as a refusal.
asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask_until_withdrawn(
    std::shared_ptr<InputBridge> bridge, std::vector<UserInputQuestion> questions,
    std::shared_ptr<OpenAsk> open, InputKind kind) {
  if (!bridge || open->withdrawn) co_return std::nullopt;
  auto asked = bridge->ask_as(kind, std::move(questions));
  // The pointer is a parameter and not a capture, so the coroutine's own frame keeps the ask
  // alive. The loop tests the flag around each wake, so whoever withdraws must set `withdrawn`
  // before waking; a wake without the flag just waits on.
  auto withdrawn = [](std::shared_ptr<OpenAsk> o) -> asio::awaitable<void> {
    while (!o->withdrawn) co_await o->wake.wait();
  };
  auto outcome = co_await (std::move(asked) || withdrawn(open));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

asio::awaitable<void> reply_permission(OpencodeClient client, std::vector<PostAttempt> attempts,
                                       std::optional<std::string> directory, OutcomeSink sink,
                                       std::uint64_t generation, bool approve) {
  // An empty failure also covers a request that no route knows any more, so an approval that came
  // too late raises no error.
  auto failure = co_await post_with_deadline(client, std::move(attempts), directory);
  if (!failure) co_return;
  if (!approve) {
    spdlog::debug("opencode: permission rejection failed: {}", to_string(*failure));
    co_return;
  }
  sink(RequestOutcome{RequestOutcome::Kind::ApprovalFailed, std::move(failure), generation});
}

// Each path ends in a reply, since the server's request stays open until one arrives. Both sets of
// attempts are prepared by the caller, and exactly one is posted.
asio::awaitable<void> ask_permission(std::shared_ptr<InputBridge> bridge, UserInputQuestion q,
                                     std::shared_ptr<OpenAsk> open, OpencodeClient client,
                                     std::vector<PostAttempt> approve,
                                     std::vector<PostAttempt> reject,
                                     std::optional<std::string> directory, OutcomeSink sink,
                                     std::uint64_t generation) {
  std::string id = q.id;
  std::vector<UserInputQuestion> questions{q};
  auto answers = co_await ask_until_withdrawn(std::move(bridge), std::move(questions), open,
                                              InputKind::Approval);
  // Refusal is the default. Only an answer to this very question whose first label is `kAllow`
  // changes it; a withdrawn ask, a missing bridge or any other label rejects.
  bool allowed = false;
  if (answers) {
    for (const auto& a : *answers) {
      if (a.question_id == id && !a.labels.empty() && a.labels.front() == kAllow) allowed = true;
    }
  }
  co_await reply_permission(client, allowed ? std::move(approve) : std::move(reject), directory,
                            sink, generation, allowed);
}

// `generation_api` selects routes and bodies, while `generation` is only handed back in the
// outcome.
asio::awaitable<void> ask_question(std::shared_ptr<InputBridge> bridge, QuestionAsk ask,
                                   std::shared_ptr<OpenAsk> open, OpencodeClient client,
                                   ApiGeneration generation_api,
                                   std::optional<std::string> directory, OutcomeSink sink,
                                   std::uint64_t generation) {
  std::vector<UserInputQuestion> questions;
  for (const auto& f : ask.questions) questions.push_back(f.question);
  auto answers = co_await ask_until_withdrawn(std::move(bridge), std::move(questions), open,
                                              InputKind::Question);
  if (!answers) {
    // A question left unanswered is rejected on the first generation; the second has no
    // rejection, and nothing is sent there.
    if (generation_api == ApiGeneration::V2) co_return;
    std::string route = "/question/" + path_id(ask.id) + "/reject";
    json::value none(nullptr);
    // The rejection is posted once, without the passes a real answer gets, and a failure is only
    // logged.
    auto rejected = co_await post_for_json(client, route, std::move(none), directory);
    if (!rejected)
      spdlog::debug("opencode: question reject failed: {}", rejected.error().to_string());
    co_return;
  }
  // The original questions go along with the answers because `question_attempt` needs their keys,
  // their order and whether several labels are allowed.
  auto attempt = question_attempt(generation_api, ask.session_id, ask.id, ask.questions, *answers);
  std::vector<PostAttempt> attempts{std::move(attempt)};
  auto failure = co_await post_with_deadline(client, std::move(attempts), directory);
  if (!failure) co_return;
  // Reported because the user did answer but the server never took it, which leaves the agent
  // waiting.
  sink(RequestOutcome{RequestOutcome::Kind::AnswerFailed, std::move(failure), generation});
}

}  // namespace rovedizi::harness::opencode
